"""GEPA prompt-optimization engine."""

from ._tavro_optimizers import __version__

__all__ = ["__version__"]
