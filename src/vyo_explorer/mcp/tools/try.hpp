#pragma once

// Binds the value of an expected or returns its refusal from the enclosing function.
#define ORVANE_MCP_TRY(var, expr)                                      \
  auto var##_got_ = (expr);                                            \
  if (!var##_got_) return std::unexpected(std::move(var##_got_).error()); \
  auto var = std::move(*var##_got_)

#define ORVANE_MCP_CHECK(expr)                                         \
  do {                                                                 \
    if (auto check_got_ = (expr); !check_got_) return std::unexpected(std::move(check_got_).error()); \
  } while (false)
