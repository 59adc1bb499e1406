// The option words of a choice class: one list per class for the whole
// process, filled by the first element that finds it empty and never freed,
// so elements of static documents may outlive any other static object.
#ifndef INSTRUMENTS_CHOICELIST_H
#define INSTRUMENTS_CHOICELIST_H

#include <initializer_list>
#include <string>
#include <vector>

template <class Tag>
std::vector<std::string>* ChoiceList(std::initializer_list<const char*> words)
{
    static std::vector<std::string>* list = new std::vector<std::string>;
    if (list->empty())
        list->assign(words.begin(), words.end());
    return list;
}

#endif
