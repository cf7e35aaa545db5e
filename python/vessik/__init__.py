"""Vessik: an embedded, versioned JSON database for asyncio programs."""
import logging as _logging

from ._internal import *  # noqa: F401,F403
from ._internal import __all__  # noqa: F401
from ._internal import __version__ as __version__

_logging.getLogger("vessik").addHandler(_logging.NullHandler())
