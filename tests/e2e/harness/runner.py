"""Entry point shared by the test modules: skip cleanly (exit 77) when a prerequisite is
missing, otherwise run the module's unittest cases."""

import os
import shutil
import sys
import unittest

from harness.proxy import proxy_binary

SKIP_EXIT_CODE = 77


def main(tools=("dig",)):
    missing = [
        tool for tool in tools if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}")
    ]
    if missing:
        print(f"SKIP: {', '.join(missing)} not installed (scripts/install-deps.sh installs them)")
        sys.exit(SKIP_EXIT_CODE)
    if not os.access(proxy_binary(), os.X_OK):
        print(f"SKIP: {proxy_binary()} has not been built (set VELMORA_BIN_DIR)")
        sys.exit(SKIP_EXIT_CODE)
    unittest.main(verbosity=2)
