// The module's classes in registration order: value type and Python name. Adding a class is one
// line here plus its binding file, which defines `build_type<Type>()`.
#pragma once

#include "circuit/gate.h"
#include "circuit/instr.h"
#include "circuit/instruction.h"
#include "identity/circ.h"
#include "identity/identity_circ.h"
#include "identity/proof.h"
#include "identity/prover.h"
#include "search/eccs.h"
#include "search/raw_eccs.h"
#include "state/evaluator.h"
#include "state/statevec.h"

#define VARNOK_CLASSES(X)                     \
  X(::varnok::Argument, Argument)             \
  X(::varnok::Instruction, Instruction)       \
  X(::varnok::Gate16, Gate)                   \
  X(::varnok::Instr32, Instr)                 \
  X(::varnok::StateVec, StateVec)             \
  X(::varnok::ECC, ECC)                       \
  X(::varnok::ECCs, ECCs)                     \
  X(::varnok::RawECCs, RawECCs)               \
  X(::varnok::Evaluator, Evaluator)           \
  X(::varnok::Circ, Circ)                     \
  X(::varnok::IdentityCirc, IdentityCirc)     \
  X(::varnok::IdentityProver, IdentityProver) \
  X(::varnok::Proof, Proof)
