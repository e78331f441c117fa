#pragma once

#include "Kaltor/Social/Protocol/Abilities.h"

namespace Kaltor {
namespace Social {

// Lists the abilities of a service class; adds nothing of its own.
template <typename... Abilities>
class Protocol : public Abilities... {};

}  // namespace Social
}  // namespace Kaltor
