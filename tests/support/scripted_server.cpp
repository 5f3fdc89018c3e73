/*
 * Runs the scripts one after another on one thread, which the destructor joins; a wait that times
 * out drops the remaining scripts.
 */
#include "scripted_server.h"

#include "hs_constants.h"

namespace hwstest {

// thread_ is declared last, so listener_ and accepted_ exist before the lambda uses them.
ScriptedServer::ScriptedServer(std::vector<Script> scripts)
    : listener_(0), thread_([this, scripts = std::move(scripts)] {
          for (const Script& script : scripts) {
              if (!listener_.waitForClient(10000))
                  return;
              Conn conn(listener_.accept(/*no_delay=*/true));
              ++accepted_;
              script(conn);
              conn.close();
          }
      }) {}

ScriptedServer::~ScriptedServer() {
    thread_.join();
}

Bytes echoAnswer(const Bytes& request) {
    return answer(request, QUERY_VERSION_RESPONSE,
                  Bytes(request.begin() + HS_HEADER_SIZE, request.end()));
}

}  // namespace hwstest
