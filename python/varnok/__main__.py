from varnok.cli import main

raise SystemExit(main())
