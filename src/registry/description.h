// Description files ("models/<algokey>_.info" and the twin "_.infow") and their readers.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"

namespace registry {

// Description files are readable and writable by their owner only.
inline constexpr unsigned kDescriptionMode = 0600;

// "<working folder>/models/<algokey>_.info" and its twin "..._.infow".
std::string InfoPath(const std::string& algokey);
std::string TwinPath(const std::string& algokey);
// The same file named from the working folder ("models/<algokey>_.info"): for
// checks that print no path, without asking the system for the folder.
std::string InfoRelativePath(const std::string& algokey);

// Error for an algorithm key that is not a single file name (it would lead
// outside the models or deploy folder); Ok otherwise.
kova::Status CheckAlgokey(const std::string& algokey);

// When the twin exists, removes the ".info" file and renames the twin to it.
void PromoteTwin(const std::string& algokey);

// Refreshes the model's registry bucket in "kova.db" from its description file.
// Errors only when the description file cannot be read.
kova::Status readinfoalgo(const std::string& algokey, int usedeploy);

// The model key ("Algo") from the description file.
kova::Result<std::string> readinfoalgosarvo(const std::string& algokey, int usedeploy);

// The reading step of readinfoalgosarvo: "Algo" from the description file at `path`,
// with the reader's ERROR lines.
kova::Result<std::string> ReadAlgo(const std::string& path);

// readinfoalgosarvo with its reading step supplied (a cache in front of ReadAlgo),
// given the checked algorithm key; the plain step is ReadAlgo(InfoPath(algokey)).
using AlgoReader = std::function<kova::Result<std::string>(const std::string& algokey)>;
kova::Result<std::string> readinfoalgosarvo(const std::string& algokey, int usedeploy,
                                            const AlgoReader& read);

// Writes ./models/<algokey>_.info (0644, through a temporary file); when that
// fails, writes the twin instead; returns the twin's error when both fail.
kova::Status WriteInfoFile(const std::string& algokey, const std::string& json);

}  // namespace registry
