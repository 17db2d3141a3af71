#pragma once
// The mark of a request one of whose statements the database handle
// refused for want of room (its client id's share of the statement threads
// and queue taken, or no thread for it): the rows it missed may have led
// the request to any answer (a missing session read as "unauthorized"), so
// the request's failure reply goes out as "busy" with kStatementsBusy.
//
// A StatementRefusals lives on the stack of the request's task for the
// time the request runs; scopes nest. It stays with its task across the
// task's waits (a TaskLocal), so another task on the same worker meanwhile
// is outside it. Threads: the task's own only.

namespace core::models {

// The error of a statement refused so, and the words of its "busy" reply.
inline constexpr const char* kStatementsBusy = "Too many statements waiting, try again";

class StatementRefusals {
 public:
  StatementRefusals();
  ~StatementRefusals();
  StatementRefusals(const StatementRefusals&) = delete;
  StatementRefusals& operator=(const StatementRefusals&) = delete;

  // Marks the calling task's innermost scope; nothing outside every scope.
  static void Note();
  // True once a statement of the calling task's innermost scope was refused.
  static bool Noted();

 private:
  StatementRefusals* outer_;
  bool noted_ = false;
};

}  // namespace core::models
