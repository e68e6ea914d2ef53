"""Helpers that start real peers around velmora-dnsproxy: BIND, a scripted upstream,
the proxy itself, and small DNS clients."""
