/*
 * Keeps the compression dictionary of one message: name texts mapped to the offsets where their
 * encoding starts. Up to 16 entries sit in inline_ and are found by comparing texts one by one.
 * The 17th add moves them all into spilled_ and builds an open-addressed hash index, after which
 * every lookup and add uses the text's hash. keep copies texts into a 256-byte inline buffer and
 * then into 4096-byte heap blocks that never move, so stored views stay valid for the dictionary's
 * life.
 */
#include "dnsProxy/dns/Labels.h"

#include "dnsProxy/dns/TextHash.h"

#include <algorithm>
#include <utility>

namespace velmora::dns {

std::optional<std::size_t> Labels::find(std::string_view name) const {
  // Before indexing the hash is never read, so passing 0 saves hashing the name.
  const Entry* entry = find(name, indexed() ? textHash(name) : 0);
  if (entry == nullptr) {
    return std::nullopt;
  }
  return entry->offset;
}

void Labels::record(std::string_view name, std::size_t offset) {
  record(keep(name), indexed() ? textHash(name) : 0, offset);
}

Labels::Entry* Labels::find(std::string_view text, std::uint64_t hash) {
  return const_cast<Entry*>(std::as_const(*this).find(text, hash));
}

const Labels::Entry* Labels::find(std::string_view text, std::uint64_t hash) const {
  if (!indexed()) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (inline_[i].text == text) {
        return &inline_[i];
      }
    }
    return nullptr;
  }
  // The index size is always a power of two, so the mask wraps a slot: with 256 slots the mask is
  // 255, and hash 300 starts at slot 44.
  const std::size_t mask = index_.size() - 1;
  // Linear probing; the table is kept at most a quarter full, so an empty slot always ends the
  // loop.
  for (std::size_t slot = hash & mask; index_[slot] != 0; slot = (slot + 1) & mask) {
    const Entry& entry = spilled_[index_[slot] - 1];
    if (entry.hash == hash && entry.text == text) {
      return &entry;
    }
  }
  return nullptr;
}

void Labels::record(std::string_view text, std::uint64_t hash, std::size_t offset) {
  if (Entry* existing = find(text, hash); existing != nullptr) {
    existing->offset = offset;
    return;
  }
  add(text, hash, offset);
}

void Labels::add(std::string_view text, std::uint64_t hash, std::size_t offset) {
  if (!indexed() && count_ < inlineCapacity) {
    inline_[count_++] = Entry{text, hash, offset};
    return;
  }
  if (!indexed()) {
    spilled_.assign(inline_.begin(), inline_.end());
    spilled_.push_back(Entry{text, hash, offset});
    ++count_;
    rebuildIndex(); // hashes every entry: those recorded so far were never hashed
    return;
  }
  spilled_.push_back(Entry{text, hash, offset});
  ++count_;
  // Example: the first index has 256 slots for 17 entries; the 65th entry gives 260 > 256 and
  // rebuilds the index to 1024 slots.
  if (count_ * 4 > index_.size()) {
    rebuildIndex();
  } else {
    insertIntoIndex(count_ - 1);
  }
}

std::string_view Labels::keep(std::string_view text) {
  char* destination = nullptr;
  if (text.size() <= inlineText_.size() - inlineTextUsed_) {
    destination = inlineText_.data() + inlineTextUsed_;
    inlineTextUsed_ += text.size();
  } else if (text.size() <= blockFree_) {
    destination = blocks_.back().get() + (blockSize - blockFree_);
    blockFree_ -= text.size();
  } else if (text.size() >= blockSize / 2) {
    // A long name gets a block of its own, before the current block so that block's room
    // stays usable.
    auto own = std::make_unique<char[]>(text.size());
    destination = own.get();
    blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(own));
  } else {
    // A short text that no longer fits starts a fresh block, and the old block's leftover bytes
    // stay unused.
    destination = blocks_.emplace_back(std::make_unique<char[]>(blockSize)).get();
    blockFree_ = blockSize - text.size();
  }
  std::copy(text.begin(), text.end(), destination);
  return {destination, text.size()};
}

void Labels::insertIntoIndex(std::size_t entry) {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = spilled_[entry].hash & mask;
  while (index_[slot] != 0) {
    slot = (slot + 1) & mask;
  }
  index_[slot] = static_cast<std::uint32_t>(entry + 1);
}

void Labels::rebuildIndex() {
  const bool firstIndex = index_.empty();
  // The smallest power of two from 64 up that gives at least 8 slots per entry, so 17 entries get
  // 256.
  std::size_t slots = 4 * inlineCapacity;
  while (slots < count_ * 8) {
    slots *= 2;
  }
  index_.assign(slots, 0);
  for (std::size_t i = 0; i < count_; ++i) {
    if (firstIndex) {
      spilled_[i].hash = textHash(spilled_[i].text);
    }
    insertIntoIndex(i);
  }
}

} // namespace velmora::dns
