// Parser of the configuration language. Private to the configuration library.
//
// The grammar is flat: a start token and one or more statements, each a
// keyword with up to two arguments or a four-token section head. A table of
// statements and one loop parse it, recovering from errors as the system's
// generated parser always has:
//  - a token no statement can take records "line %d: syntax error" (the
//    scanner's current line), drops the partial statement and is discarded;
//  - a setter that refuses its value drops the statement without a further
//    message;
//  - AllocationStrategy followed by a token that starts a statement (or by the
//    end) records "Bad allocation strategy" and that token is discarded;
//  - a statement's source line is the line of its last token;
//  - a text without a statement gets one syntax error at its end;
//  - the parse stack (2 + finished statements + tokens of the current one)
//    holds at most CONFIG_PARSE_STACK_MAX entries; beyond that "line %d:
//    yacc stack overflow" is recorded and the parse stops.
// One parser object serves one parse and owns its scanner state.
#pragma once

#include <string>

#include "cfglib/scanner.h"

struct config_context;
struct cfg_statement;  // a row of the statement table

class cfg_parser {
 public:
  cfg_parser(cfg_input* input, config_context* ctx);
  // Parses the whole text into the context; messages go to the context.
  void run();

 private:
  bool push();
  bool error_statement();
  void error(const std::string& what, bool with_line = true);
  void finish(const cfg_statement& st);

  config_context* ctx_;
  cfg_scanner scanner_;
  int finished_ = 0;       // statements reduced so far (error statements too)
  int tokens_ = 0;         // tokens of the current statement
  int stripe_groups_ = 0;  // [StripeGroup] sections created by this text
  bool stopped_ = false;
  cfg_token args_[4];
};
