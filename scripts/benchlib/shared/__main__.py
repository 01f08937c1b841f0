"""python3 -m benchlib.shared, from scripts/: the shared link on its own."""

import sys

from benchlib.shared.main import main

sys.exit(main())
