// How events travel from the back end to the page, without any toolkit code,
// so the encoding can be tested and measured on its own.
//
// An emitted event becomes one or more *items*: short JavaScript array
// literals that the page's delivery function (see bridge_script.cpp) reads in
// order. A script handed to the web view is one call with one array of items:
//
//   __lumaxoDeliver([["resetLogData",[]],["addLogData",[[...],{...}]]]);
//
// Small events are one item, ["name",args]. An event whose encoded arguments
// exceed the piece limit is sent as a sequence of building steps, so that no
// script grows past a few megabytes and the page never parses one huge
// literal (a 50 MB literal overflows the script engine's stack):
//
//   [1,"name"]        Begin: begin the event
//   [2,k]             Open: open a container, k one of Container
//   [3,[e1,e2,...]]   Elements: append elements to the open array
//   [4,{"k":v,...}]   Members: add members to the open object
//   [5,"key"]         Key: the next container opened is the open object's
//                     member "key"
//   [6,"text"]        Text: append text to the open string
//   [7]               Close: close the container; closing the outermost one
//                     (the argument list) delivers the event
//
// Every character outside ASCII is written as \uXXXX: the web view's script
// thread pays about three times as much for raw UTF-8 in a script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/shared_batch.h"

namespace lumaxo::gtk {

// The opcodes of the building steps and the kinds of container. The page's
// delivery function (bridge_script.cpp) is given the same codes under the
// names of kStepNames and kContainerNames, so the two sides share one table.
enum class Step : int { Begin = 1, Open, Elements, Members, Key, Text, Close };
enum class Container : int { Array = 0, Object, String };

struct NamedCode {
  std::string_view name;
  int code;
};
inline constexpr NamedCode kStepNames[] = {
    {"begin", static_cast<int>(Step::Begin)},       {"open", static_cast<int>(Step::Open)},
    {"elements", static_cast<int>(Step::Elements)}, {"members", static_cast<int>(Step::Members)},
    {"key", static_cast<int>(Step::Key)},           {"text", static_cast<int>(Step::Text)},
    {"close", static_cast<int>(Step::Close)}};
inline constexpr NamedCode kContainerNames[] = {{"array", static_cast<int>(Container::Array)},
                                                {"object", static_cast<int>(Container::Object)},
                                                {"string", static_cast<int>(Container::String)}};

// Pieces of at most about this many bytes keep a script's cost small enough
// that the window stays responsive while a large batch streams in.
inline constexpr std::size_t kPieceLimit = 2u << 20;

// One item: a part of the event's compact payload text between a head and a
// tail of its own. Items share the payload rather than copying it: in this
// environment fresh memory is costly to touch, so a large batch is copied
// once, into the script, and nowhere else.
//
// Or a record batch in shared memory (`batch` set, the rest empty), which
// goes to the page as a message of its own rather than in a script;
// `attempts` counts the times it was sent and came back to be sent again.
struct Item {
  std::shared_ptr<const std::string> text;  // may be null: head only
  std::size_t offset = 0, length = 0;
  std::string head, tail;
  std::shared_ptr<transfer::SharedBatch> batch;
  int attempts = 0;
  std::uint64_t order = 0;  // a batch's place among all batches queued

  std::size_t size() const {
    return batch != nullptr ? batch->size : head.size() + length + tail.size();
  }
  void AppendTo(std::string& out) const;
  std::string str() const;
};

struct EncodedEvent {
  std::vector<Item> items;
  std::size_t bytes = 0;  // total size of items
  std::string error;      // non-empty: the payload was refused, items empty
};

// Checks that `argsJson` is one well-formed JSON array (the event's payload
// values), rewrites it compactly as ASCII (taking it over unchanged when it
// already is) and cuts it into items. Runs on the emitting thread, so the
// user-interface thread only joins finished text.
EncodedEvent EncodeEvent(std::string_view name, std::string argsJson,
                         std::size_t pieceLimit = kPieceLimit);

// The same without the check and rewrite, for a payload that is already one
// compact, well-formed, pure-ASCII JSON array (see EventSink::EmitTrusted):
// on large batches the check alone costs most of the emitting thread's time.
EncodedEvent EncodeTrustedEvent(std::string_view name, std::string argsJson,
                                std::size_t pieceLimit = kPieceLimit);

// The record count at the head of an "addLogData" payload
// ('[{"count":N,...'), 0 when it does not start so.
std::uint64_t LeadingCount(std::string_view argsJson);

// The name of the page function that the scripts call.
inline constexpr std::string_view kDeliverFunction = "__lumaxoDeliver";

// Takes items from the front of `items` (at least one when any are queued),
// up to the first batch item, and writes one script of about `target` bytes
// at most into `script` (replacing its content, keeping its memory), calling
// `taken` (if any) with each item before it leaves. Returns false when
// `items` is empty or starts with a batch.
bool TakeScript(std::deque<Item>& items, std::string& script, std::size_t target = kPieceLimit,
                const std::function<void(const Item&)>& taken = nullptr);

}  // namespace lumaxo::gtk
