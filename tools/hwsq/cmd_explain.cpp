// explain: the name of a result code and what to do about it.
#include <cstdio>
#include <memory>

#include "exit_status.h"
#include "result_names.h"
#include "subcommand.h"

namespace hwsq {

namespace {

int explain(Format format, const std::string& text) {
    const auto named = codeNamed(text);
    const int code = named ? *named : parseCode(text, "CODE");
    if (format == Format::json)
        printError(format, reportForCode("explain", code));
    else
        std::printf("%s\n", explainLine(code).c_str());
    return kExitOk;
}

const Registration explain_code(
    {60, "explain", "Explain a result code", [](CLI::App& app) -> Run {
         auto code = std::make_shared<std::string>();
         app.add_option("CODE", *code, "A code in decimal or 0x-hex, or its name")->required();
         return [code](const Context& context) { return explain(context.format, *code); };
     }});

}  // namespace

}  // namespace hwsq
