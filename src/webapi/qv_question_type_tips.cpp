#include "src/webapi/qv_question_type_tips.h"

namespace ZnLib {

// The quoted cue “开始答题” is the one the student hears; the two generic
// texts at 3 and 8 name it without quotation marks.
const std::wstring QVQuestionTypeTips[kQVQuestionTipsCount] = {
    L"",
    L"根据题目给出的选项，听到“开始答题”提示后，选择出符合题目要求的选项。",
    L"多项选择题，根据题目给出的选项，听到“开始答题”提示后，选择出符合题目要求的选项。",
    L"根据乐谱，在听到“开始答题”提示后，根据题目要求视唱出歌曲。",
    L"请先聆听录音，在听到“开始答题”提示后，根据题目要求模唱出来。",
    L"请先聆听录音，在听到“开始答题”提示后，跟着音乐一起演唱出歌曲。",
    L"请先聆听录音，在听到“开始答题”提示后，跟着音乐一起完成歌曲演唱。",
    L"请先聆听录音，在听到“开始答题”提示后，跟着音乐伴奏演唱歌曲内容。",
    L"请先聆听节奏音乐，在听到“开始答题”提示后，跟着音乐敲击键盘空格键敲击出歌曲节奏。",
    L"请先聆听音乐，在听到“开始答题”提示后，用键盘空格键敲击出歌曲节奏。",
    L"判断题，请仔细阅读题目内容，判断是否正确。",
    L"请仔细阅读题目内容，通过鼠标点击滑动将有关联的内容连接起来。",
};

const std::wstring QVQuestionTypeTipsGeneric[kQVQuestionTipsCount] = {
    L"",
    L"根据题目给出的选项，听到“开始答题”提示后，选择出符合题目要求的选项。",
    L"多项选择题，根据题目给出的选项，听到“开始答题”提示后，选择出符合题目要求的选项。",
    L"请先聆听音乐，在听到开始答题提示后，根据题目要求演唱出歌曲。",
    L"",
    L"",
    L"",
    L"",
    L"请先聆听音乐，在听到开始答题提示后，用键盘空格键敲击出节奏。",
    L"",
    L"判断题，请仔细阅读题目内容，判断是否正确。",
    L"请仔细阅读题目内容，通过鼠标点击滑动将有关联的内容连接起来。",
};

}  // namespace ZnLib
