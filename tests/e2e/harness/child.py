"""Child processes that cannot outlive the test that started them."""

import ctypes
import signal

_PR_SET_PDEATHSIG = 1


def die_with_parent():
    """preexec_fn for subprocess.Popen: the kernel sends SIGTERM to the child when the test
    process ends, even if it ends without running its clean-up."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
