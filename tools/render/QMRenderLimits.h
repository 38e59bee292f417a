#pragma once

#include <cstddef>

namespace qm::render
{
constexpr int maxChannels = 64;
constexpr int readBlock = 1 << 16; // frames decoded per call
constexpr std::size_t piece = 16384; // samples of a channel converted and processed at a time
} // namespace qm::render
