#pragma once
// The fixed texts of the external-link policy.

#include <string_view>

namespace corvel::link_texts {

inline constexpr std::string_view kNoHost = "That web link has no host.";
inline constexpr std::string_view kNotValidUrl = "That link is not a valid URL.";
inline constexpr std::string_view kNotOrdinaryLink = "Corvel only opens ordinary web and email links.";
inline constexpr std::string_view kCouldNotOpen = "Corvel could not open that link.";

// The diagnostic record when the opener fails ({} is the opener's description); target corvel_lib.
inline constexpr std::string_view kLogTarget = "corvel_lib";
inline constexpr char kOpenFailedRecord[] = "could not open external URL: {}";

}  // namespace corvel::link_texts
