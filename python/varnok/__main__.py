from varnok.cli import main

# Guarded so that tools which import every submodule (pydoc, stubtest) do not run the command.
if __name__ == "__main__":
    raise SystemExit(main())
