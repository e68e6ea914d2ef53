"""Cross-checks the DNS codec against dnspython, an independent decoder and encoder.

  write DIR  builds messages with dnspython and writes each as NN.bin (wire bytes, compressed
             by dnspython) with NN.txt, dnspython's reading of those bytes in the line format
             below (read back from the bytes, since dnspython shuffles records on output and
             compresses names regardless of letter case).
  read DIR   decodes every DIR/NN.bin with dnspython and writes NN.py.txt in the same format.

Line format, one line per header, question and record:
  header <id> qr <0|1> opcode <n> aa <0|1> tc <0|1> rd <0|1> ra <0|1> rcode <n>
  question <name> <type> <class bits 0-14> <bit 15>
  <section> <name> <type> <class bits 0-14> <bit 15> <ttl> <data>
where <data> is per type: A/AAAA address, CNAME/PTR name, SRV priority weight port target,
SOA mname rname serial refresh retry expire minimum (refresh, retry, expire signed),
TXT attr k=v ... value v ... (attributes sorted by key, last one wins), else RAW <hex>.
"""

import os
import sys

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset


def name_text(name):
    labels = [label.decode("utf-8") for label in name.labels if label]
    return ".".join(labels) + "." if labels else "."


def signed32(value):
    return value - (1 << 32) if value >= (1 << 31) else value


def text_data(strings):
    attributes, values = {}, []
    for raw in strings:
        if not raw:
            break
        text = raw.decode("utf-8")
        if "=" in text:
            key, value = text.split("=", 1)
            attributes[key] = value
        else:
            values.append(text)
    parts = ["attr %s=%s" % (key, attributes[key]) for key in sorted(attributes)]
    parts += ["value %s" % value for value in values]
    return "TXT " + " ".join(parts) if parts else "TXT"


def rdata_text(rdtype, rd):
    if isinstance(rd, dns.rdata.GenericRdata) and rdtype != dns.rdatatype.OPT:
        # dnspython reads data of classes it does not know (bit 15 set) as opaque bytes;
        # read them as class IN (names inside could not be, but such data holds none here).
        rd = dns.rdata.from_wire(dns.rdataclass.IN, rdtype, rd.data, 0, len(rd.data))
    if rdtype in (dns.rdatatype.A, dns.rdatatype.AAAA):
        return rd.address
    if rdtype in (dns.rdatatype.CNAME, dns.rdatatype.PTR):
        return name_text(rd.target)
    if rdtype == dns.rdatatype.SRV:
        return "SRV %d %d %d %s" % (rd.priority, rd.weight, rd.port, name_text(rd.target))
    if rdtype == dns.rdatatype.SOA:
        return "SOA %s %s %d %d %d %d %d" % (
            name_text(rd.mname), name_text(rd.rname), rd.serial, signed32(rd.refresh),
            signed32(rd.retry), signed32(rd.expire), rd.minimum)
    if rdtype == dns.rdatatype.TXT:
        return text_data(rd.strings)
    return "RAW " + rd.to_wire().hex()


def record_line(section, name, rdtype, rdclass, ttl, rd):
    return "%s %s %d %d %d %d %s" % (section, name_text(name), rdtype, rdclass & 0x7FFF,
                                     rdclass >> 15, ttl, rdata_text(rdtype, rd))


def render(message):
    flags = message.flags
    lines = ["header %d qr %d opcode %d aa %d tc %d rd %d ra %d rcode %d" % (
        message.id, (flags >> 15) & 1, (flags >> 11) & 0xF, (flags >> 10) & 1,
        (flags >> 9) & 1, (flags >> 8) & 1, (flags >> 7) & 1, flags & 0xF)]
    for rrset in message.question:
        lines.append("question %s %d %d %d" % (name_text(rrset.name), rrset.rdtype,
                                               rrset.rdclass & 0x7FFF, rrset.rdclass >> 15))
    for section, rrsets in (("answer", message.answer), ("authority", message.authority),
                            ("additional", message.additional)):
        for rrset in rrsets:
            for rd in rrset:
                lines.append(record_line(section, rrset.name, rrset.rdtype, rrset.rdclass,
                                         rrset.ttl, rd))
    # dnspython keeps the OPT record apart from the additional section; it is written last.
    if message.opt is not None:
        for rd in message.opt:
            lines.append(record_line("additional", dns.name.root, dns.rdatatype.OPT,
                                     message.opt.rdclass, message.opt.ttl, rd))
    return "\n".join(lines) + "\n"


def add(message, section, name, ttl, rdclass, rdtype, *texts):
    rrset = message.find_rrset(section, dns.name.from_text(name), rdclass, rdtype, create=True)
    for text in texts:
        rrset.add(dns.rdata.from_text(rdclass, rdtype, text), ttl)


def build_messages():
    IN = dns.rdataclass.IN
    messages = []

    # What dig sends: an A query with EDNS and a cookie.
    query = dns.message.make_query("www.example.com", "A", use_edns=0, payload=1232,
                                   options=[dns.edns.GenericOption(10, b"\x01\x02\x03\x04\x05"
                                                                       b"\x06\x07\x08")])
    query.id = 0x1234
    messages.append(query)

    # An answer that compresses owner names and CNAME targets against the question.
    response = dns.message.make_response(query)
    response.flags |= dns.flags.RA | dns.flags.AA
    add(response, response.answer, "www.example.com.", 300, IN, dns.rdatatype.CNAME,
        "web.example.com.")
    add(response, response.answer, "web.example.com.", 60, IN, dns.rdatatype.A,
        "192.0.2.1", "192.0.2.2")
    add(response, response.answer, "web.example.com.", 60, IN, dns.rdatatype.AAAA,
        "2001:db8::1")
    add(response, response.authority, "example.com.", 3600, IN, dns.rdatatype.SOA,
        "ns1.example.com. hostmaster.example.com. 2024010101 7200 3600 1209600 300")
    response.id = 0xBEEF
    messages.append(response)

    # SRV, TXT and PTR, with targets compressed inside RDATA.
    mixed = dns.message.make_query("_sip._tcp.example.com", "SRV")
    mixed.flags = dns.flags.QR | dns.flags.RD | dns.flags.RA
    add(mixed, mixed.answer, "_sip._tcp.example.com.", 120, IN, dns.rdatatype.SRV,
        "10 60 5060 sip.example.com.", "20 0 5061 backup.example.com.")
    add(mixed, mixed.answer, "example.com.", 120, IN, dns.rdatatype.TXT,
        '"k=v" "flag" "a=b=c"', '"v=spf1 -all"')
    add(mixed, mixed.additional, "1.2.0.192.in-addr.arpa.", 86400, IN, dns.rdatatype.PTR,
        "sip.example.com.")
    mixed.id = 7
    messages.append(mixed)

    # Types kept raw, mixed letter case, NXDOMAIN with a negative-looking SOA timer.
    raw = dns.message.make_query("Example.COM", "CAA")
    raw.flags = dns.flags.QR | dns.flags.AA
    raw.set_rcode(dns.rcode.NXDOMAIN)
    add(raw, raw.answer, "Example.COM.", 5, IN, dns.rdatatype.CAA, '0 issue "ca.example"')
    add(raw, raw.answer, "example.com.", 5, IN, 65280, r"\# 3 abcdef")
    add(raw, raw.authority, "example.com.", 5, IN, dns.rdatatype.SOA,
        "a.example.com. b.example.com. 1 4294967295 2147483648 0 4294967295")
    raw.id = 65535
    messages.append(raw)

    # NOTIFY, a question with the unique bit, a chaos-class record.
    notify = dns.message.make_query("printer.local", "A", rdclass=0x8001)
    notify.set_opcode(dns.opcode.NOTIFY)
    add(notify, notify.answer, "version.bind.", 0, dns.rdataclass.CH, dns.rdatatype.TXT,
        '"9.18"')
    notify.id = 42
    messages.append(notify)
    return messages


def write(directory):
    for index, message in enumerate(build_messages()):
        stem = os.path.join(directory, "%02d" % index)
        wire = message.to_wire()
        with open(stem + ".bin", "wb") as out:
            out.write(wire)
        with open(stem + ".txt", "w", encoding="utf-8") as out:
            out.write(render(dns.message.from_wire(wire)))


def read(directory):
    for entry in sorted(os.listdir(directory)):
        if not entry.endswith(".bin"):
            continue
        stem = os.path.join(directory, entry[:-4])
        with open(stem + ".bin", "rb") as wire:
            message = dns.message.from_wire(wire.read())
        with open(stem + ".py.txt", "w", encoding="utf-8") as out:
            out.write(render(message))


if __name__ == "__main__":
    {"write": write, "read": read}[sys.argv[1]](sys.argv[2])
