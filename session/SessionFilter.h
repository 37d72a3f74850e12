// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Threads: any (the History window's, on the GUI thread); pure code, no lock.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A value bound to one parameter of a filter's WHERE text.
struct FilterValue {
    // Field: the term SessionFilter::fields holds at nValue, bound as a pointer.
    enum class Kind { Int, Blob, Text, Field };
    Kind kind = Kind::Int;
    std::int64_t nValue = 0;
    std::string bytes;  // Blob and Text
};

// A term on a field of the session's layouts (temp>30, state=fault, serial~AB), which the
// reader's own SQL function kFieldFunction tests package by package: the values the bytes
// hold are only known once decoded.
struct FieldTerm {
    std::string name;
    std::string op;  // =, !=, <, <=, >, >= or ~
    std::string value;  // as typed
    bool bNumber = false;  // the value is a number too
    double dNumber = 0.0;
};

// kFieldFunction(term, p.arrival_us, p.type, p.tag, p.data, p.connection): 1 when the term
// holds for the package. The term is bound as a pointer of type kFieldTermType.
inline constexpr const char* kFieldFunction = "tolvane_field";
inline constexpr const char* kFieldTermType = "tolvane_field_term";
// kValueFunction(name, p.arrival_us, p.type, p.tag, p.data, p.connection): the field's number
// in the package (a named field's integer), NULL where it has none (the graph's values).
inline constexpr const char* kValueFunction = "tolvane_value";

// A field name the filter takes beside its own words; a field that is a plain number in
// every layout takes only numbers.
struct FilterField {
    std::string name;
    bool bNumberOnly = false;
};

// What the History window's filter field says, as SQL over `packages p`: a WHERE text made
// only of this program's own fragments, with a `?` for every value the user typed.
struct SessionFilter {
    std::string where;  // "" for every package
    std::vector<FilterValue> values;
    std::vector<FieldTerm> fields;

    bool IsEmpty() const { return where.empty(); }
};

// The term that could not be read: where it stands in the text, and why.
struct FilterError {
    std::size_t nBegin = 0;
    std::size_t nLength = 0;
    std::string reason;
};

// Reads terms separated by spaces, all of which must hold:
//   tag=pump  tag~pu  type=3  sender=127.0.0.2  sender=127.0.0.2:5000  connection=4
//   data~0A FF (bytes anywhere in the data)  text~hello (in the data as text)
//   current>3, and =, !=, <, <=, >, >= on seq, connection, index, type, total, current, length
//   check=gap, check!=ok (any result word)  transfer=complete, transfer=incomplete
//   lists: type=1,2  connection!=3,4  sender=127.0.0.2,127.0.0.5:4000 (any of them; != none)
//   a bare word: in the tag or in the data as text
//   temp>30, state=fault, serial~AB: the same operators on the layouts' `fields`
//   not before a term: it must not hold (not tag=pump)
// A value may be written in double quotes to hold spaces. Returns false with the first wrong
// term in `error`.
bool ParseSessionFilter(std::string_view text, SessionFilter& filter, FilterError& error,
                        const std::vector<FilterField>& fields = {});
