// How the search text matches a record, as data: every search of the
// records (the page's, and any other that searches what the page shows) is
// proven against this one table.
//
// A case is [text, regex, record, match]: the text typed into the search
// field, whether the regular-expression toggle is on, the record's searched
// fields ({ data, functionName }, a missing one empty) and whether the record
// matches. A plain text is a list of terms separated by blanks, each found
// anywhere in the data or the function name without regard to letter case; a
// record must hold every term. "-term" excludes the records that hold it;
// "quoted text" is one term, blanks and all (an unclosed quote runs to the
// end); a lone "-" and empty quotes are no term, and a text without a term
// matches every record. With the toggle on, the whole text is one regular
// expression, without regard to letter case, and a match lies within one
// field. Letter case is folded character by character (é matches É).
//
// Keep it JSON: no comments inside the list, double quotes, no trailing
// commas.
export const searchCases = [
  ["error", false, { "data": "An ERROR here" }, true],
  ["error", false, { "data": "err or" }, false],
  ["error", false, { "data": "nothing", "functionName": "LogErrors" }, true],
  ["a.c", false, { "data": "abc" }, false],
  ["a.c", false, { "data": "xA.Cx" }, true],
  ["error timeout", false, { "data": "timeout after an error" }, true],
  ["error timeout", false, { "data": "error only" }, false],
  ["error timeout", false, { "data": "errortimeout" }, true],
  ["  error \t timeout  ", false, { "data": "Timeout, then ERROR" }, true],
  ["needle work", false, { "data": "no work here", "functionName": "NeedleTool" }, true],
  ["needle work", false, { "data": "needle" }, false],
  ["error loop", false, { "data": "error", "functionName": "RetryLoop" }, true],
  ["error -loop", false, { "data": "error", "functionName": "RetryLoop" }, false],
  ["ab abc", false, { "data": "xABCx" }, true],
  ["error -retry", false, { "data": "error, will retry" }, false],
  ["error -retry", false, { "data": "error, giving up" }, true],
  ["error -retry", false, { "data": "giving up" }, false],
  ["-retry", false, { "data": "all good" }, true],
  ["-retry", false, { "data": "RETRY 3" }, false],
  ["-retry", false, { "data": "ok", "functionName": "RetryLoop" }, false],
  ["-retry -skip", false, { "data": "skipped" }, false],
  ["-retry -skip", false, { "data": "done" }, true],
  ["\"connection reset\"", false, { "data": "Connection reset by peer" }, true],
  ["\"connection reset\"", false, { "data": "reset the connection" }, false],
  ["connection reset", false, { "data": "reset the connection" }, true],
  ["\"a  b\"", false, { "data": "a  b" }, true],
  ["\"a  b\"", false, { "data": "a b" }, false],
  ["-\"dry run\" deploy", false, { "data": "deploy (dry run)" }, false],
  ["-\"dry run\" deploy", false, { "data": "deploy dry-run" }, true],
  ["\"open file", false, { "data": "open file failed" }, true],
  ["\"open file", false, { "data": "open the file" }, false],
  ["\"-1\"", false, { "data": "code -1" }, true],
  ["\"-1\"", false, { "data": "code 1" }, false],
  ["--x", false, { "data": "a -x b" }, false],
  ["--x", false, { "data": "a x b" }, true],
  ["req-7", false, { "data": "req-7 start" }, true],
  ["req-7", false, { "data": "req 7" }, false],
  ["x -", false, { "data": "x" }, true],
  ["\"\"", false, { "data": "anything" }, true],
  ["-", false, { "data": "anything" }, true],
  ["a\"b c\"", false, { "data": "a\"b c\"" }, true],
  ["a\"b c\"", false, { "data": "a\"b" }, false],
  ["café", false, { "data": "CAFÉ au lait" }, true],
  ["주문 실패", false, { "data": "실패한 주문" }, true],
  ["주문 -취소", false, { "data": "주문 취소" }, false],
  ["err?ors?$", true, { "data": "error" }, true],
  ["err?ors?$", true, { "data": "errors here" }, false],
  ["error timeout", true, { "data": "timeout after an error" }, false],
  ["error timeout", true, { "data": "an ERROR TIMEOUT" }, true],
  ["-retry", true, { "data": "no-retry" }, true],
  ["-retry", true, { "data": "retry" }, false],
  ["\"a\"", true, { "data": "say \"A\"" }, true],
  ["^d|c$", true, { "data": "abc" }, true],
  ["^d|c$", true, { "data": "cde" }, false],
  ["\\bc", true, { "data": "ab cd" }, true],
  ["\\bc", true, { "data": "abcd" }, false],
  ["x*", true, { "data": "" }, true],
  ["id \\d+", true, { "data": "ID 42" }, true],
  ["^log", true, { "data": "x", "functionName": "LogErrors" }, true],
  ["a.*b", true, { "data": "a", "functionName": "b" }, false]
]
