/*
 * Renders messages, questions and records as one-line debug text. Fields collects "field: value"
 * pairs in call order, and commonFields adds the fields that every typed record shares.
 * debugDescription sends a ResourceRecord to the describe overload for the alternative it holds,
 * and a message to a list of each section.
 */
#include "dnsProxy/dns/Message.h"

#include <string_view>

namespace velmora::dns {
namespace {

// Builds "Kind(field: value, ...)": texts quoted, booleans as words, 16-bit numbers through
// their mnemonic, addresses as their presentation.
class Fields {
public:
  // The text starts as "Kind(", and done() closes it. Fields added in between appear in the order
  // they were added.
  explicit Fields(std::string_view kind) : text_(kind) { text_ += '('; }

  Fields& text(std::string_view field, std::string_view value) {
    // The value is wrapped in double quotes and copied as it is.
    return raw(field, std::string("\"").append(value).append("\""));
  }
  Fields& flag(std::string_view field, bool value) { return raw(field, value ? "true" : "false"); }
  // Uses the debugDescription overload for 16-bit values rather than a plain decimal.
  Fields& number16(std::string_view field, std::uint16_t value) {
    return raw(field, debugDescription(value));
  }
  template <typename Integer> Fields& number(std::string_view field, Integer value) {
    return raw(field, std::to_string(value));
  }
  // first_ picks the separator: the first field gets none and each later one gets ", ", as in
  // "Question(name: \"a\", type: ...)".
  Fields& raw(std::string_view field, std::string_view value) {
    if (!first_) {
      text_ += ", ";
    }
    first_ = false;
    text_.append(field).append(": ").append(value);
    return *this;
  }
  // Moves the collected text out, so call it once, as the last step.
  std::string done() { return std::move(text_) + ")"; }

private:
  std::string text_;
  bool first_ = true;
};

// Returns the builder still open, so callers can add their own fields before done(). The shared
// order is name, unique, internetClass, ttl.
template <typename Kind> Fields commonFields(std::string_view kindName, const Kind& record) {
  Fields fields(kindName);
  fields.text("name", record.name)
      .flag("unique", record.unique)
      .number16("internetClass", record.internetClass)
      .number("ttl", record.ttl);
  return fields;
}

// An untyped record shows its data only as a length, for example "data: 12 bytes".
std::string describe(const Record& record) {
  return Fields("Record")
      .text("name", record.name)
      .number16("type", record.type)
      .number16("internetClass", record.internetClass)
      .flag("unique", record.unique)
      .number("ttl", record.ttl)
      .raw("data", std::to_string(record.data.size()) + " bytes")
      .done();
}

// The address is unquoted. presentation() yields an "Invalid ..." text instead of failing.
std::string describe(const HostRecord<IPv4>& record) {
  return commonFields("HostRecord<IPv4>", record).raw("ip", record.ip.presentation()).done();
}

std::string describe(const HostRecord<IPv6>& record) {
  return commonFields("HostRecord<IPv6>", record).raw("ip", record.ip.presentation()).done();
}

std::string describe(const ServiceRecord& record) {
  return commonFields("ServiceRecord", record)
      .number16("priority", record.priority)
      .number16("weight", record.weight)
      .number16("port", record.port)
      .text("server", record.server)
      .done();
}

// Both brackets test size() > 1 to tell whether anything follows the opening bracket. An empty map
// prints "[:]", and {"a": "b"} prints ["a": "b"].
std::string describe(const TextRecord& record) {
  std::string attributes = "[";
  for (const auto& [key, value] : record.attributes) {
    if (attributes.size() > 1) {
      attributes += ", ";
    }
    attributes.append("\"").append(key).append("\": \"").append(value).append("\"");
  }
  attributes += attributes.size() > 1 ? "]" : ":]";
  // An empty value list prints "[]", unlike the attributes.
  std::string values = "[";
  for (const std::string& value : record.values) {
    if (values.size() > 1) {
      values += ", ";
    }
    values.append("\"").append(value).append("\"");
  }
  values += "]";
  return commonFields("TextRecord", record)
      .raw("attributes", attributes)
      .raw("values", values)
      .done();
}

std::string describe(const PointerRecord& record) {
  return commonFields("PointerRecord", record).text("destination", record.destination).done();
}

std::string describe(const AliasRecord& record) {
  return commonFields("AliasRecord", record).text("canonicalName", record.canonicalName).done();
}

std::string describe(const StartOfAuthorityRecord& record) {
  return commonFields("StartOfAuthorityRecord", record)
      .text("mname", record.mname)
      .text("rname", record.rname)
      .number("serial", record.serial)
      .number("refresh", record.refresh)
      .number("retry", record.retry)
      .number("expire", record.expire)
      .number("minimum", record.minimum)
      .done();
}

// Each entry goes through its own debugDescription, so questions and records each get their
// matching rendering.
template <typename Entry> std::string list(const std::vector<Entry>& entries) {
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += debugDescription(entries[i]);
  }
  return text + "]";
}

std::string_view boolText(bool value) {
  return value ? "true" : "false";
}

} // namespace

std::string debugDescription(const Question& question) {
  return Fields("Question")
      .text("name", question.name)
      .number16("type", question.type)
      .flag("unique", question.unique)
      .number16("internetClass", question.internetClass)
      .done();
}

// std::visit picks the describe overload for the alternative the record holds, so every
// alternative needs one in order to compile.
std::string debugDescription(const ResourceRecord& record) {
  return std::visit([](const auto& kind) { return describe(kind); }, record);
}

// Only responses show returnCode, as a decimal number. Requests omit it, and both go on with the
// same flags and sections.
std::string debugDescription(const Message& message) {
  std::string text;
  if (message.type == MessageType::response) {
    text.append("DNS Response(id: ")
        .append(std::to_string(message.id))
        .append(", returnCode: ")
        .append(std::to_string(message.returnCode));
  } else {
    text.append("DNS Request(id: ").append(std::to_string(message.id));
  }
  text.append(", authoritativeAnswer: ").append(boolText(message.authoritativeAnswer));
  text.append(", truncation: ").append(boolText(message.truncation));
  text.append(", recursionDesired: ").append(boolText(message.recursionDesired));
  text.append(", recursionAvailable: ").append(boolText(message.recursionAvailable));
  text.append(", questions: ").append(list(message.questions));
  text.append(", answers: ").append(list(message.answers));
  text.append(", authorities: ").append(list(message.authorities));
  text.append(", additional: ").append(list(message.additional));
  return text + ")";
}

} // namespace velmora::dns
