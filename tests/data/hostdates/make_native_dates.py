#!/usr/bin/env python3
"""Writes native_dates.txt: the native forms of a few dates and times and their host date-time values,
computed with Python's datetime alone, for the tests of the date and time fields.

Native forms: a date is its day number with 0001-01-01 = 1 (date.toordinal()), a time its milliseconds
of the day, a date-time the double ordinal * 86400000 + milliseconds. The host date-time value counts
days since 1899-12-30 with the time of day as the fraction; before that day the fraction's magnitude is
still the time (-1.25 is 1899-12-29 06:00).
"""
import datetime
import os

MS_PER_DAY = 86400000
HOST_EPOCH = datetime.date(1899, 12, 30).toordinal()

DATES = [datetime.date(1, 1, 1), datetime.date(1899, 12, 30), datetime.date(1970, 1, 1),
         datetime.date(9999, 12, 31)]
TIMES = [datetime.time(0, 0, 0, 0), datetime.time(12, 0, 0, 0), datetime.time(23, 59, 59, 999000)]


def ms_of_day(t):
    return ((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + t.microsecond // 1000


def host_value(days, ms):
    fraction = ms / MS_PER_DAY
    return days - fraction if days < 0 else days + fraction


def main():
    lines = ["# kind  text  native  host-date-time (days since 1899-12-30, time as the fraction's magnitude)"]
    for d in DATES:
        lines.append("date %s %d %r" % (d.isoformat(), d.toordinal(), float(d.toordinal() - HOST_EPOCH)))
    for t in TIMES:
        ms = ms_of_day(t)
        lines.append("time %s %d %r" % (t.isoformat(timespec="milliseconds"), ms, host_value(0, ms)))
    for d in DATES:
        for t in TIMES:
            ms = ms_of_day(t)
            native = d.toordinal() * MS_PER_DAY + ms
            lines.append("datetime %sT%s %d %r" % (d.isoformat(), t.isoformat(timespec="milliseconds"), native,
                                                   host_value(d.toordinal() - HOST_EPOCH, ms)))
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "native_dates.txt")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
