"""Vessik: an embedded, versioned JSON database for asyncio programs."""
import logging as _logging

from ._internal import *  # noqa: F401,F403
from ._internal import __all__, __version__  # noqa: F401

_logging.getLogger("vessik").addHandler(_logging.NullHandler())
