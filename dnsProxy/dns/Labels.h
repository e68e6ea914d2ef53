#pragma once

#include "dnsProxy/dns/Result.h"
#include "dnsProxy/dns/Types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::dns {

// The compression dictionary of one message being written: a name or name suffix, exactly as
// it was passed to serializeName (case-sensitive), to the offset where its encoding begins.
// It keeps its own copies of the texts (in place while they are short, so a typical message
// allocates nothing here). Writing a name of n labels costs time in proportion to its length,
// not n times it.
class Labels {
public:
  Labels() = default;
  Labels(const Labels&) = delete;
  Labels& operator=(const Labels&) = delete;

  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const;
  // Records `name` at `offset`, replacing an earlier entry.
  void record(std::string_view name, std::size_t offset);
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] bool empty() const noexcept { return count_ == 0; }

private:
  friend Result<void> serializeName(std::string_view name, Bytes& onto, Labels& labels);

  struct Entry {
    std::string_view text;
    std::uint64_t hash; // textHash(text) once indexed(); unused before
    std::size_t offset;
  };

  // Few entries are scanned in place; more are moved to the heap and indexed by hash.
  static constexpr std::size_t inlineCapacity = 16;

  [[nodiscard]] bool indexed() const noexcept { return !index_.empty(); }
  // `hash` is read only when indexed().
  [[nodiscard]] Entry* find(std::string_view text, std::uint64_t hash);
  [[nodiscard]] const Entry* find(std::string_view text, std::uint64_t hash) const;
  void record(std::string_view text, std::uint64_t hash, std::size_t offset);
  // Adds an entry known to be absent.
  void add(std::string_view text, std::uint64_t hash, std::size_t offset);
  // A copy of `text` that lives, unmoved, as long as the dictionary.
  [[nodiscard]] std::string_view keep(std::string_view text);
  void insertIntoIndex(std::size_t entry);
  void rebuildIndex();

  std::array<Entry, inlineCapacity> inline_; // the first count_ are set
  std::vector<Entry> spilled_;
  std::size_t count_ = 0;
  // Open addressing over spilled_ (entry + 1; 0 is an empty slot), at most a quarter full.
  std::vector<std::uint32_t> index_;
  // Storage of kept texts: in place first, then blocks that never move.
  static constexpr std::size_t inlineTextCapacity = 256;
  static constexpr std::size_t blockSize = 4096;
  std::array<char, inlineTextCapacity> inlineText_; // the first inlineTextUsed_ are set
  std::size_t inlineTextUsed_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t blockFree_ = 0; // bytes left at the end of the last block
};

} // namespace velmora::dns
