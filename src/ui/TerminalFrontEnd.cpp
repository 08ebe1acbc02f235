#include "TerminalFrontEnd.h"

#include <cstdio>
#include <unistd.h>

IFrontEnd::Answer CTerminalFrontEnd::MessageBox(const std::string& text, const std::string&, Icon,
                                                Buttons buttons) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (buttons == ButtonsOk)
        return AnswerOk;
    const Answer no = buttons == ButtonsYesNo ? AnswerNo : AnswerCancel;
    const Answer yes = buttons == ButtonsYesNo ? AnswerYes : AnswerOk;
    if (!isatty(STDIN_FILENO))
        return no;
    std::fprintf(stderr, "[y/N] ");
    std::fflush(stderr);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin))
        return no;
    return (line[0] == 'y' || line[0] == 'Y') ? yes : no;
}
