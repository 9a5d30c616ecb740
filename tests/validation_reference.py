"""The reference model of validation (Python): routing, the walk and its problems in their order, over a
kavlo._validation.Plan; the native validator (kavlo-logs/src/validation.cpp) must give the same tuples."""

import re

from kavlo._validation import FORMATS, MULTIPLE, NONE, Plan

KINDS = {name: code for code, name in enumerate((
    "unknown_version", "unknown_msg_type", "required_missing", "tag_not_defined", "user_defined_tag", "group_count",
    "group_delimiter", "value_not_enumerated", "bad_value", "empty_value", "out_of_section", "repeated_tag",
))}  # fmt: skip
HEADER, BODY, TRAILER = 0, 1, 2

_DAY = r"(0[1-9]|[12][0-9]|3[01])"
_DATE = r"[0-9]{4}(0[1-9]|1[0-2])" + _DAY
_TIME = r"([01][0-9]|2[0-3]):[0-5][0-9]:([0-5][0-9]|60)"
PATTERNS = {
    1: rb"-?[0-9]+",
    2: rb"[0-9]+",
    3: rb"-?([0-9]+\.?[0-9]*|\.[0-9]+)",
    4: rb"[YN]",
    5: rb"(?s:.)",
    6: (_DATE + "-" + _TIME + r"(\.[0-9]{1,9})?").encode(),
    7: _DATE.encode(),
    8: rb"[0-9]{4}(0[1-9]|1[0-2])(" + _DAY.encode() + rb"|w[1-5])?",
}


def holds(form, value):
    pattern = PATTERNS.get(form & 0xFF)
    return pattern is None or re.fullmatch(pattern, value) is not None


def user_defined(tag):
    return 5000 <= tag <= 9999 or 20000 <= tag <= 39999


class Reference:
    """Validates messages by a plan, unit by unit as the native validator does."""

    def __init__(self, plan: Plan):
        self.plan = plan
        self.units = {}

    def unit(self, index):
        if index not in self.units:
            unit = self.plan.unit(index)
            header, trailer, bodies = unit.scopes()
            self.units[index] = (header, trailer, bodies, unit.fields())
        return self.units[index]

    def route(self, entries):
        plan = self.plan
        first = {}
        for tag, value in entries:
            first.setdefault(tag, value)
        msg_type = first.get(35, b"")

        def session_first(otherwise):
            if plan.session != NONE and msg_type in self.unit(plan.session)[2]:
                return plan.session
            return otherwise

        if plan.mode == 1:
            return session_first(plan.single)
        unit = dict(plan.versions).get(first.get(8)) if 8 in first else None
        if unit is None:
            return None
        if unit != plan.session:
            return unit
        application = dict(plan.appl_ver_ids).get(first.get(1128), plan.default) if 1128 in first else plan.default
        return session_first(application)

    def problems(self, entries):
        unit = self.route(entries)
        if unit is None:
            return [(KINDS["unknown_version"], HEADER, 8, 0 if entries else -1, 0, 0, 0, 0, -1)]
        return [(*p, unit) for p in _Walk(self.unit(unit), entries).run()]


class _Walk:
    def __init__(self, unit, entries):
        self.header, self.trailer, self.bodies, self.fields = unit
        self.entries = entries
        self.out = []

    def problem(self, kind, section, tag, position, group=0, entry=0, declared=0, found=0):
        self.out.append((KINDS[kind], section, tag, position, group, entry, declared, found))

    def value(self, section, at, group, entry):
        tag, value = self.entries[at]
        field = self.fields.get(tag)
        if field is None:
            return
        form, values = field
        if not value:
            self.problem("empty_value", section, tag, at, group, entry)
        elif not holds(form, value):
            self.problem("bad_value", section, tag, at, group, entry)
        elif values and tag != 35:
            parts = value.split(b" ") if form & MULTIPLE else [value]
            if not all(part in values for part in parts):
                self.problem("value_not_enumerated", section, tag, at, group, entry)

    def run(self):
        entries = self.entries
        msg_type = next((value for tag, value in entries if tag == 35), None)
        body = self.bodies.get(msg_type) if msg_type is not None else None
        scopes = (self.header, body, self.trailer)
        if msg_type is not None and body is None:
            self.problem("unknown_msg_type", HEADER, 35, next(i for i, (tag, _) in enumerate(entries) if tag == 35))
        state = HEADER
        seen = ([], [], [])
        i = 0
        while i < len(entries):
            tag = entries[i][0]
            if tag in self.header.members:
                section, member = HEADER, self.header.members[tag]
            elif tag in self.trailer.members:
                section, member = TRAILER, self.trailer.members[tag]
            else:
                section = BODY
                member = body.members.get(tag) if body is not None else None
            if section < state:
                self.problem("out_of_section", section, tag, i, found=state)
            else:
                state = section
            undefined = (body is not None and tag not in body.members) or (body is None and tag not in self.fields)
            if section == BODY and undefined:
                self.problem("user_defined_tag" if user_defined(tag) else "tag_not_defined", BODY, tag, i)
            if tag in self.fields and tag in seen[section]:
                self.problem("repeated_tag", section, tag, i)
            self.value(section, i, 0, 0)
            seen[section].append(tag)
            at = i
            i += 1
            if member is not None:
                i = self.group(section, member, at, [scopes[section]], 0, 0)
        for section, scope in enumerate(scopes):
            if scope is not None:
                for tag in dict.fromkeys(scope.required):
                    if tag not in seen[section]:
                        self.problem("required_missing", section, tag, -1)
        return self.out

    def group(self, section, scope, count_at, outer, parent, parent_entry):
        count_tag, count_value = self.entries[count_at]
        declared = int(count_value) if re.fullmatch(rb"[0-9]{1,9}", count_value) else None
        entries, seen = 0, []
        i = count_at + 1
        while i < len(self.entries):
            tag = self.entries[i][0]
            if tag not in scope.members:
                break
            if entries == 0 or tag == scope.delimiter or tag in seen:
                if tag != scope.delimiter:
                    if any(tag in level.members for level in outer):
                        break
                    self.problem("group_delimiter", section, tag, i, count_tag, entries + 1)
                if entries:
                    self.required(section, scope, count_tag, entries, seen)
                entries += 1
                seen = []
            seen.append(tag)
            self.value(section, i, count_tag, entries)
            at = i
            i += 1
            inner = scope.members[tag]
            if inner is not None:
                i = self.group(section, inner, at, [*outer, scope], count_tag, entries)
        if entries:
            self.required(section, scope, count_tag, entries, seen)
        if declared is not None and declared != entries:
            self.problem("group_count", section, count_tag, count_at, parent, parent_entry, declared, entries)
        return i

    def required(self, section, scope, count_tag, entry, seen):
        for tag in dict.fromkeys(scope.required):
            if tag not in seen:
                self.problem("required_missing", section, tag, -1, count_tag, entry)


assert set(FORMATS.values()) - {MULTIPLE} <= set(PATTERNS)
