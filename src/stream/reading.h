// Newest offsets and partition reads as the streaming routes call them.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "stream/settings.h"

namespace stream {

struct LastOffset {
  kova::Status status;  // set only when no client could be opened (offset 0 then)
  int64_t offset = 0;   // the high-water mark; -1 when the query failed
};

// The offset the next message written to the partition will get.
LastOffset getlastoffset(const std::string& brokerlist, const std::string& topic, int64_t enabletls,
                         int64_t partition, const StreamSettings& settings);

struct Consumed {
  std::string text;  // the collected text; empty when nothing was read
  int64_t last_offset = 0;
};

// Reads the partition from `start` (values <= 0 read from the start of the
// partition) up to the end of its backlog; an explicit start beyond the newest
// message reads nothing.
Consumed consumelinux(const std::string& brokerlist, const std::string& topic, int64_t partition,
                      int64_t start, const std::string& consumerid, int64_t enabletls,
                      int formattype, const StreamSettings& settings);

}  // namespace stream
