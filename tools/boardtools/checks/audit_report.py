"""The audit's report forms, from its rows (audit.py): the short report a
board engineer reads first (one line per record, then what is broken and
what warns, then the summary), the rule-by-rule table of --verbose, the
JSON object of --format json, and the rules themselves (--rules).

JSON_VERSION names the JSON object's layout; it changes only when a key
changes meaning or goes away, so that a CI job can rely on it.
"""

import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass

from . import audit
from ..base.text import table_text
from ..tables import lspci, type9

JSON_VERSION = 1


@dataclass(frozen=True)
class Audited:
    """What the report is made of."""
    dump: str
    records: list             # type9.SlotRecord
    rows: list                # audit.Row
    functions: list | None    # lspci's, or None without lspci
    source: str | None        # where lspci's text came from
    dmidecode: dict           # {"release", "path", "line", "differences"}
    table_warnings: list      # the dump's own warnings (smbios.py)
    skipped: tuple = ()       # rules left out: no lspci, or no capability to read
    skipped_why: str = ""

    @property
    def broken(self):
        return self.dmidecode["differences"] + audit.broken(self.rows)

    @property
    def warnings(self):
        return [f"{self.dump}: {warning}" for warning in self.table_warnings] + audit.warnings(self.rows)

    @property
    def status(self):
        return 1 if self.broken else 0


def _port(record, functions):
    address = audit.address_of(record)
    if functions is None or address is None:
        return None
    port, _ = audit.port_of(address, functions)
    return port.address if port is not None else None


def _worst(rows):
    verdicts = {row.worst for row in rows}
    return next((verdict for verdict in audit.SEVERITY if verdict in verdicts), audit.NOT_APPLICABLE)


def record_lines(audited):
    """(number, ID, Designation, Bus Address, port, worst verdict) per record."""
    lines = []
    for number, record in enumerate(audited.records, start=1):
        subject = f"record {number}, "
        rows = [row for row in audited.rows if row.subject.startswith(subject)]
        address = "-" if record.segment is None else lspci.address_text(*record.bus_address)
        if record.segment is not None and audit.address_of(record) is None:
            address += " (none)"
        lines.append({"number": number, "handle": record.handle, "id": record.slot_id,
                      "designation": record.designation, "bus_address": address,
                      "port": _port(record, audited.functions), "verdict": _worst(rows)})
    return lines


def _against(audited):
    return f"lspci's decode ({audited.source})" if audited.source else "each other (no lspci given)"


def grouped_warnings(audited):
    """The warnings, those that say the same of several records or ports
    on one line naming them all."""
    lines = [f"{audited.dump}: {warning}" for warning in audited.table_warnings]
    groups = {}
    for row in audited.rows:
        if row.verdict == audit.WARNING or row.warns:
            groups.setdefault((row.rule, row.detail), []).append(row.subject)
    for (rule, detail), subjects in groups.items():
        if len(subjects) == 1:
            lines.append(f"{subjects[0]}: {audit.RULE_NAMES[rule]}: {detail}")
        else:
            lines.append(f"{audit.RULE_NAMES[rule]}: {detail}: {len(subjects)} of them: "
                         + "; ".join(subjects))
    return lines


def _sections(audited, warnings):
    text = ""
    if audited.broken:
        text += "Broken:\n" + "".join(f"  {line}\n" for line in audited.broken)
    if warnings:
        text += "Warnings:\n" + "".join(f"  {line}\n" for line in warnings)
    if audited.skipped:
        text += (f"  Skipped {audited.skipped_why}: "
                 + ", ".join(audit.RULE_NAMES[rule] for rule in audited.skipped) + "\n")
    return text


def summary(audited):
    broken = len(audit.broken(audited.rows))
    verdict = "FAILED" if audited.status else "passed"
    rules = f"{broken} rule(s) broken" if broken else "no rule broken"
    return (f"Audit {verdict}: {rules}, {len(audited.warnings)} warning(s); "
            + audited.dmidecode["line"].rstrip("\n") + "\n")


def short_report(audited):
    """The default report: the records, what is broken and what warns, the summary."""
    text = (f"System slots of {audited.dump}, audited against {_against(audited)} "
            f"(--verbose for every rule):\n")
    rows = [("Record", "ID", "Designation", "Bus Address", "Port", "Verdict")]
    rows += [(str(line["number"]), "-" if line["id"] is None else str(line["id"]),
              line["designation"] if line["designation"] is not None else "-",
              line["bus_address"], line["port"] or "-", line["verdict"])
             for line in record_lines(audited)]
    text += table_text(rows) if audited.records else "  (no Type 9 record)\n"
    return text + _sections(audited, grouped_warnings(audited)) + summary(audited)


def verbose_report(audited):
    """The records in dmidecode 3.4's words, then every rule of every record
    and port, then what short_report ends with."""
    text = f"System slots (the Type 9 records of {audited.dump}):\n"
    text += type9.records_text(audited.records) if audited.records else "  (no Type 9 record)\n"
    text += f"Audit of the System Slots records against {_against(audited)}:\n"
    table = [("Record or port", "Rule", "Verdict", "Detail")]
    table += [(row.subject, audit.RULE_NAMES[row.rule], row.verdict + (" (warns)" if row.warns else ""),
               row.detail) for row in audited.rows]
    text += table_text(table) if audited.rows else "  (no Type 9 record)\n"
    return text + _sections(audited, audited.warnings) + summary(audited)


def json_object(audited):
    """The whole audit as one object; its keys are the README's."""
    return {
        "version": JSON_VERSION,
        "dump": audited.dump,
        "lspci": audited.source,
        "dmidecode": {key: audited.dmidecode[key] for key in ("release", "path", "differences")},
        "records": record_lines(audited),
        "rows": [{"subject": row.subject, "rule": row.rule, "name": audit.RULE_NAMES[row.rule],
                  "verdict": row.verdict, "warns": row.warns, "detail": row.detail}
                 for row in audited.rows],
        "skipped": list(audited.skipped),
        "broken": audited.broken,
        "warnings": audited.warnings,
        "exit_status": audited.status,
    }


def junit_text(audited):
    """A JUnit XML file, the form CI systems gather: one test case per rule
    (failed when a row of it is broken, skipped when it was not run, its
    warnings as its output), and one for dmidecode's second reading."""
    suite = ElementTree.Element("testsuite", name="check-slots")
    cases = []
    for rule in audit.RULES:
        case = ElementTree.Element("testcase", classname="check-slots", name=rule.name)
        rows = [row for row in audited.rows if row.rule == rule.key]
        broken = [row.line for row in rows if row.verdict == audit.BROKEN]
        warned = [row.line for row in rows if row.worst == audit.WARNING]
        if rule.key in audited.skipped:
            ElementTree.SubElement(case, "skipped", message=audited.skipped_why or "not run")
        elif broken:
            failure = ElementTree.SubElement(case, "failure", message=f"{len(broken)} broken")
            failure.text = "\n".join(broken)
        if warned:
            ElementTree.SubElement(case, "system-out").text = "\n".join(warned)
        cases.append(case)
    case = ElementTree.Element("testcase", classname="check-slots", name="dmidecode's reading")
    if audited.dmidecode["differences"]:
        failure = ElementTree.SubElement(case, "failure",
                                         message=f"{len(audited.dmidecode['differences'])} difference(s)")
        failure.text = "\n".join(audited.dmidecode["differences"])
    cases.append(case)
    suite.extend(cases)
    suite.set("tests", str(len(cases)))
    suite.set("failures", str(sum(case.find("failure") is not None for case in cases)))
    suite.set("skipped", str(sum(case.find("skipped") is not None for case in cases)))
    ElementTree.indent(suite)
    return ElementTree.tostring(suite, encoding="unicode", xml_declaration=True) + "\n"


def rules_text():
    """Each rule: its name, what it gives when it does not hold, what it
    needs, the fields it reads and why."""
    text = ""
    for rule in audit.RULES:
        text += (f"{rule.name} [{rule.key}]\n  gives: {rule.kinds}; needs: {rule.needs}\n"
                 f"  reads: {rule.reads}\n  why: {rule.why}\n")
    return text
