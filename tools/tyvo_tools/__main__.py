"""`python -m tyvo_tools` is the `tyvo` command."""
from .cli import main

raise SystemExit(main())
