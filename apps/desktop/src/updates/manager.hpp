#pragma once
// Placeholder of the update state until it lands.

namespace corvel::updates {

class UpdateManager {};

}  // namespace corvel::updates
