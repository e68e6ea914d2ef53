"""Child processes that cannot outlive the test that started them."""

import ctypes
import signal
import subprocess

_PR_SET_PDEATHSIG = 1


def die_with_parent():
    """preexec_fn for subprocess.Popen: the kernel sends SIGTERM to the child when the test
    process ends, even if it ends without running its clean-up."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def stop_child(process, reader, sig=signal.SIGTERM, timeout=15.0):
    """Signals `process` and waits, killing it if it does not end; joins the thread that
    reads its standard error, closes that pipe and returns the exit code."""
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)
    if reader is not None:
        reader.join(5)
    process.stderr.close()
    return process.returncode
