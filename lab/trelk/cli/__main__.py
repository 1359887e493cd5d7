"""`python -m trelk.cli` runs the trelk command."""
import sys

from . import main

sys.exit(main())
