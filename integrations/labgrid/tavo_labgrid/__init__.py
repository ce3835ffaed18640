"""labgrid support for TAVO: the TavoDriver, registered with labgrid's target factory
on import (an environment file names this package under "imports")."""

from .driver import TavoDriver

__all__ = ["TavoDriver"]
