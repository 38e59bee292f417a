#include "QFullNetwork.h"

#include <algorithm>

// Placeholder until the network lands: no payload parses, the network answers zeros.
namespace pse::full
{
struct Weights
{
};
void WeightsDeleter::operator() (Weights* w) const noexcept { delete w; }

bool parsePayload (const std::uint8_t*, std::uint64_t, Model&) { return false; }

struct Network::State
{
};
Network::Network() : state (std::make_unique<State>()) {}
Network::~Network() = default;
void Network::reset() noexcept {}
void Network::forward (const Model&, const float*, float* result, std::uint64_t) noexcept
{
    std::fill (result, result + resultSize, 0.0f);
}
} // namespace pse::full
