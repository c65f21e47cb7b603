// Pieces shared by the streaming routes: broker list, partitions, the read of
// the newest messages and the lenient reading of what was collected.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.h"
#include "stream/settings.h"

namespace stream {

// Replaces HTML character references ("&amp;", "&#39;", "&#x27;", ...) by the
// characters they stand for; unknown references stay as they are.
std::string HtmlUnescape(const std::string& s);

// brokerhost + ":" + brokerport when a host is given; otherwise the settings
// file's "KAFKA_CONNECT_BOOTSTRAP_SERVERS" ("ERROR" when the file cannot be read).
std::string BrokerList(const std::string& brokerhost, int64_t brokerport,
                       const std::string& orvelconfigfile);

// 0 .. numpartition-1 when partition is -1, else the one partition.
std::vector<int64_t> PartitionList(int64_t partition, int64_t numpartition);

// "[0 1 2]".
std::string FormatPartitionList(const std::vector<int64_t>& partitions);

struct StreamRead {
  std::string total;            // the pieces of every partition that gave data
  int64_t data_partition = -1;  // the first partition (in list order) that gave data: the one read
};

// For each partition: start at `offset`, or for -1 at the newest message, read
// with consumelinux (format type 1) and append a non-empty text to the total.
// `route` begins the context of the "Success reading" lines.
StreamRead ReadPartitions(const std::string& route, const std::string& brokerlist,
                          const std::string& topic, const std::string& consumerid,
                          int64_t enabletls, int64_t offset,
                          const std::vector<int64_t>& partitions, const StreamSettings& settings);

// Reads the collected text as one JSON object: from the first "{", name-value
// pairs until the closing brace or the end of the text; separators are not
// required, a missing closing brace is accepted, a nested object where a name
// is expected ends the member list, and the first value of a repeated name
// counts. An error when the first significant character is not "{".
kova::Result<nlohmann::json> ReadLenientObject(const std::string& text);

// Compact JSON with the members of every object in ascending order of their names.
std::string CompactSorted(const nlohmann::json& j);

}  // namespace stream
