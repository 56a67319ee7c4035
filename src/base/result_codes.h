// The result codes a filter sees: the RC of each command it issues (and the
// code CACHED('R') gives for a command the file cache ran), and the results of
// the filter functions. 0 is success; a positive RC refuses the command (it
// was reported once, as an E audit record); a negative RC is a failure of a
// resource or of the connection. Some values carry two meanings that must
// keep their value on the wire; each meaning has its own name.
#pragma once

#include <cstdint>

namespace kv {

enum ResultCode : int32_t {
  kRcDone = 0,  // the command was carried out

  // Refusals.
  kRcAfterComplete = 11,       // a command other than CLOSE after the response was complete
  kRcAfterDataSent = 12,       // a command that must come before any response data
  kRcNothingGiven = 21,        // no keywords, or no item
  kRcBadKeyword = 22,          // unknown, repeated, conflicting or misplaced keyword; nothing to do
  kRcBadValue = 23,            // missing or bad value: name, type, number, time, upward reference
  kRcJunk = 24,                // something after the last word the command takes
  kRcHeaderNotFound = 25,      // HEADER DROP found no such line
  kRcUnknownItem = 26,         // SET, EXTRACT or QUERY named no item
  kRcOpenFailed = 31,          // a file could not be opened
  kRcReadFailed = 32,          // reading a file failed
  kRcWriteFailed = 33,         // writing a file failed
  kRcAuditFailed = 34,         // the record of AUDIT could not be written
  kRcBadVariableName = 40,     // not a valid REXX variable name
  kRcSetVariableFailed = 41,   // a REXX variable could not be set
  kRcGetVariableFailed = 42,   // a REXX variable has no value or could not be read
  kRcNoContentLength = 50,     // READ BODY for a request without Content-Length
  kRcBadContentLength = 51,    // a Content-Length that is no number
  kRcBodyTwice = 53,           // READ BODY once the body was read
  kRcBadChunkedBody = 54,      // a chunked body broke its framing or passed LIMITBODY
  kRcUnsupportedCoding = 55,   // a Transfer-Encoding other than chunked

  // Halts: once a transaction is halted, its receives and sends return the
  // code of the halt, and so does the command that met it.
  kRcHaltInactive = -1,     // no traffic for LIMITTIMEINACTIVE seconds
  kRcHaltTotal = -2,        // running for LIMITTIMETOTAL seconds
  kRcHaltHeaderLimit = -3,  // the request header passed LIMITHEADER
  kRcHaltBodyLimit = -4,    // READ asked for more than LIMITBODY
  kRcHaltBodySlow = -9,     // a body came slower than its minimum rate
  kRcHaltWaiting = -97,     // a kept connection waited LIMITTIMEWAIT for its next request

  // Failures.
  kRcNoMemory = -5,        // memory ran out
  kRcReceiveFailed = -6,   // receiving from the client failed
  kRcSendFailed = -7,      // sending to the client failed (also NODATA's header)
  kRcUnknownCommand = -8,  // no such command

  // What a run of the filter program gives besides its result (not the RC of
  // a command); the values are the interpreter's and meet two halt codes.
  kRcFilterUnreadable = -3,  // the program file could not be read
  kRcFilterHalted = -4,      // the program was halted
  // REXX error 11: the program recursed into the stack guard's reserve and
  // was stopped there.
  kRcControlStackFull = -11,
};

// Results of the filter functions; anything but 0 makes the interpreter
// raise its error for an incorrect call.
enum FunctionResult : uint32_t {
  kFnDone = 0,
  kFnArgumentCount = 1,       // a number of arguments the function does not take
  kFnNoArgument = 2,          // the argument was omitted, or an option given empty
  kFnNoMemory = 3,            // no room for the result
  kFnBadOption = 3,           // an option letter the function does not know
  kFnOccurrenceTooLong = 3,   // REQFIELD: the occurrence passes 50 characters
  kFnOccurrenceJunk = 4,      // REQFIELD: something after the occurrence number
  kFnOccurrenceNotNumber = 5, // REQFIELD: the occurrence is no whole number of at least 1
  kFnNoMemoryForField = 7,    // REQFIELD: no room for the field's value
};

// Results of the variable pool calls (fetch_variable, set_variable), which
// the commands turn into RCs.
enum VariableResult : int {
  kVarDone = 0,
  kVarNoValue = 1,      // fetch: the variable has no value
  kVarBadName = -1,     // not a valid variable name
  kVarNoProgram = -2,   // no program runs on this thread
  kVarFailed = -3,      // any other failure
};

// Results of moving the audit file to the archive, which CONTROL MOVEAUDIT
// turns into its reply.
enum ArchiveResult : int {
  kArchiveDone = 0,
  kArchiveNotOpened = -1,  // the archive could not be opened
  kArchiveCopyFailed = -2, // copying failed; the audit file stays
  kArchiveClosing = -3,    // the server is closing
};

// Results of writing the audit file (audit_write, audit_flush, audit_close,
// and report_transaction_error, which writes an E record).
enum AuditResult : int {
  kAuditDone = 0,
  kAuditFailed = -1,     // the line was lost in a failed write, or its text could not be formed
  kAuditNotOpened = 1,   // audit_open: the file could not be opened (a fatal failure)
};

// Results of registering the handlers with the interpreter (register_rexx),
// shown as "Unable to register Rexx handlers [%d]".
enum RegisterResult : int {
  kRegisterDone = 0,
  kRegisterTwice = -1,           // the handlers were registered already
  kRegisterExitFailed = -2,      // the SAY exit was refused
  kRegisterSubcomFailed = -3,    // the subcommand environment was refused
  kRegisterFunctionFailed = -4,  // the first filter function was refused; each later one is
                                 // one less (-14 for the eleventh)
};

// Results of the two If-Modified-Since date parsers: a time above 0, or one
// of these, shown with a date that is not standard.
enum DateResult : int {
  kDateNotPositive = -1,  // the date converts to no time after the epoch
  kDateTooShort = -2,     // the text is shorter than the form
  kDateBadEnd = -3,       // something other than ";" follows the form
  kDateNoComma = -4,      // no "," after the day name
  kDateNoGmt = -5,        // the zone is not GMT
  kDateBadDay = -6,       // the day is not 1 to 31
  kDateBadYear = -7,      // the year is out of range
  kDateBadHour = -8,      // the hour is not 0 to 23
  kDateBadMinute = -9,    // the minute is not 0 to 59
  kDateBadSecond = -10,   // the second is not 0 to 61
  kDateBadMonth = -11,    // no month has that name
};

// Results of add_default_extension.
enum ExtensionResult : int {
  kExtensionPresent = 0,   // the name had an extension and is unchanged
  kExtensionAdded = 1,     // the extension was added
  kExtensionTooLong = -1,  // with the extension the name would pass 255 characters
};

// The result of a server operation that either works or fails, with nothing
// more to tell (new_files_per, reset_statistics, halt_filter, reading a
// filter to check it).
enum OperationResult : int {
  kOpDone = 0,
  kOpFailed = -1,  // it failed; a failure that is reported was reported
};

}  // namespace kv
