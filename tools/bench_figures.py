"""The figures the boot benchmarks print: min and median of repeated runs,
their ratios, and a table cell for each. A run that gave no figure is left
out; a comparison with nothing to compare is None, shown as "-"."""

import statistics


def summary(values):
    values = [v for v in values if v is not None]
    return (min(values), statistics.median(values)) if values else (None, None)


def cell(value, width=8, digits=3):
    return f"{value:{width}.{digits}f}" if value is not None else f"{'-':>{width}}"


def ratio(a, b):
    return a / b if a is not None and b else None
