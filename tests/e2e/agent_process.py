"""velmora-agent as a child process in a root folder of its own, with its standard-error
lines collected, plus the agent state file and configuration store of that root."""

import os
import plistlib
import shutil
import tempfile
import time

from harness.child import LoggedChild
from harness.proxy import bin_dir

STATE_FILE = "Library/Application Support/Velmora/state.plist"


def agent_binary():
    return os.path.join(bin_dir(), "velmora-agent")


class AgentRoot:
    """A temporary --root: the agent state file inside it, the store at var/lib/velmora."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="velmora-agent-e2e-")
        self.store = os.path.join(self.path, "var/lib/velmora/dnsproxy.plist")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
        return False

    def write_state(self, token, fmt=plistlib.FMT_XML):
        path = os.path.join(self.path, STATE_FILE)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        state = {"dnsToken": token, "agentUID": "E2E-1", "userID": 7, "registrationCompleted": True}
        with open(path, "wb") as out:
            plistlib.dump(state, out, fmt=fmt)

    def read_store(self):
        """The store's dictionary, or None while there is none."""
        try:
            with open(self.store, "rb") as source:
                return plistlib.load(source)
        except FileNotFoundError:
            return None

    def wait_for_store(self, enabled, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            store = self.read_store()
            if store is not None and store.get("enabled") is enabled:
                return store
            time.sleep(0.05)
        return None


class AgentProcess(LoggedChild):
    """Starts velmora-agent (log level info) with `args`, optionally behind a command prefix
    such as `unshare -n ...`; stops it with SIGTERM on exit."""

    STOP_TIMEOUT = 10.0

    def __init__(self, args, prefix=()):
        super().__init__(list(prefix) + [agent_binary(), "--log-level", "info"] + list(args))

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
