"""Companion tools for tyvo_suite: recordings, readers and the command line.

They use the extension module only through its public surface and the files it writes.
"""

# The sub-packages are the public faces; importing the package itself loads none of them.
__all__: list[str] = []
