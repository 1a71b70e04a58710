"""Merged live market data from several broker accounts."""
