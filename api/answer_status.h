#pragma once
// What an m_inference answer stands for, for hosts that report it by name; apart from the
// library's header so that they need no LibTorch headers for it.

#include <string>

namespace inktex {

// "too_little", "too_fast" or "data_error" for the three diagnostic texts, "ok" for LaTeX.
const char* answer_status(const std::string& answer) noexcept;

}  // namespace inktex
