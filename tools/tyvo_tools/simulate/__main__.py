"""`python -m tyvo_tools.simulate`: a synthetic recording alone, without the `tyvo` command."""
from ._recording import main

raise SystemExit(main())
