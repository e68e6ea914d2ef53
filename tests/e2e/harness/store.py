"""The configuration store the proxy follows (--config), written the way the agent writes it."""

import os
import plistlib

EXTENSION = "com.velmora.agent.VelmoraMacProxy.dnsProxy"


def replace_store(path, content, mode=0o600):
    """Replaces the store at `path` with `content` the way the agent does: a new file of
    `mode` renamed over the old."""
    temporary = path + ".new"
    with open(temporary, "wb") as out:
        out.write(content)
    os.chmod(temporary, mode)
    os.replace(temporary, path)


def write_store(path, token, enabled=True, mode=0o600):
    """A store for `token`, enabled or not, as the agent saves it."""
    configuration = {
        "enabled": enabled,
        "providerProtocol": {
            "providerBundleIdentifier": EXTENSION,
            "providerConfiguration": {"token": token, "deviceName": "test"},
        },
    }
    replace_store(path, plistlib.dumps(configuration), mode)
