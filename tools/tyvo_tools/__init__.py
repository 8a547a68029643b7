"""Companion tools for tyvo_suite: recordings, readers and the command line.

They use the extension module only through its public surface and the files it writes.
"""
