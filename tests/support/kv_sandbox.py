"""What the Python tests of the administration tools share: the sandbox check and small file
helpers for fixtures on the sandbox's private fixed paths."""
import os


def require_sandbox():
    """Refuses to run where the test's writes to fixed paths would reach the host."""
    with open("/proc/1/cmdline", "rb") as f:
        if b"sandbox.sh" not in f.read():
            raise RuntimeError("runs only inside scripts/sandbox.sh")


def write(path, text, mode=0o644):
    """A fixture file with its folders; a link in its place is replaced, not followed."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.islink(path):
        os.unlink(path)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def read(path):
    with open(path) as f:
        return f.read()
