"""`python -m trelk` runs the trelk command."""
import sys

from .cli import main

sys.exit(main())
