#pragma once
// LaTeX truth and recognised LaTeX as comparable token sequences. The same rules build the
// training vocabulary and decide, in `inktex eval`, whether a recognition is right, so two
// spellings that look the same when written by hand become the same tokens.

#include <string>
#include <vector>

namespace inktex::ink {

// Splits into tokens and rewrites equivalent spellings to one form:
//
//   input                                  tokens                    why
//   $x$  (every $)                         x                         math delimiters
//   xy2  \alpha  \{  ^  _  {  }            x y 2 / \alpha / \{ ...   one token each
//   \!  \,  \;  \:  \   \quad  \qquad      (dropped)                 spacing is not written
//   \displaystyle  \limits  \nolimits      (dropped)                 layout hints
//   \left( \right) \Big( \bigg] ...        ( ) ]                     sizing of delimiters
//   \left. \right.                         (dropped)                 invisible delimiter
//   \lt \gt \lbrack \rbrack \lbrace        < > [ ] \{                one spelling a symbol
//   \rbrace \vert \le \ge \ne \to \dots    \} | \leq \geq \neq \rightarrow \ldots
//   '  (outside a superscript)             ^ { \prime }              f' = f^{\prime}
//   ^{'}  ^\prime                          ^ { \prime }
//   \mbox{..} \mathrm{..} \text{..} \rm    the contents              font is not written
//   x^2  \frac12  \sqrt x  _\mathrm{e}     x ^ { 2 } \frac { 1 } { 2 } \sqrt { x } _ { e }
//   {x+1}  \log{x}  ^{{2}}                 x + 1  \log x  ^ { 2 }    grouping braces
//   x^{a}_{b}                              x _ { b } ^ { a }         subscript first
//   x_{}  x^{}                             x                         an empty script
//
// Braces stay only around arguments (of ^ _ \frac \sqrt and the accents, \begin, \end);
// \sqrt's optional [n] is kept as [ n ]. When the braces do not balance (a broken
// recognition) only the spelling rules are applied, so a broken text never equals a whole one.
// Never throws.
std::vector<std::string> tokenize_latex(const std::string& latex);

// tokenize_latex joined by single spaces.
std::string normalize_latex(const std::string& latex);

}  // namespace inktex::ink
