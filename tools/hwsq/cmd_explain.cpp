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
    int code = 0;
    try {
        code = named ? *named : parseCode(text, "CODE");
    } catch (const UsageError& e) {
        throw UsageError(std::string(e.what()) + ", nor a code's name such as HS_BAD_VPORT");
    }
    if (format == Format::json) {
        // "exit" is explain's own status; "exits_with", that of a command ending with the code.
        ErrorReport report = reportForCode("explain", code);
        const int exits_with = report.exit;
        report.exit = kExitOk;
        std::string text = errorText(format, report);
        text.insert(text.rfind('}'), ",\"exits_with\":" + std::to_string(exits_with));
        std::fputs(text.c_str(), stdout);
    } else
        std::printf("%s\n", explainLine(code).c_str());
    return kExitOk;
}

// The names that CODE takes, one a line: the bash completion offers them.
int listNames() {
    for (const std::string& name : codeNames()) std::printf("%s\n", name.c_str());
    return kExitOk;
}

}  // namespace

Subcommand setupExplain(CLI::App& hwsq) {
    CLI::App* app = hwsq.add_subcommand("explain", "Explain a result code");
    auto code = std::make_shared<std::string>();
    app->add_option("CODE", *code, "A code in decimal or 0x-hex, or its name")->required();
    // Hidden from --help, it serves the completion; it ends the parse as --version does.
    app->add_flag_callback("--list-names",
                           [] {
                               listNames();
                               throw CLI::Success();
                           })
        ->group("")
        ->trigger_on_parse();
    return {app, [code](const Context& context) { return explain(context.format, *code); }};
}

}  // namespace hwsq
