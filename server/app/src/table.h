#pragma once
// Plain text tables for the command line: left-aligned columns, two blanks apart.

#include <string>
#include <vector>

namespace app {

class Table {
  public:
    explicit Table(std::vector<std::string> head) : rows_{std::move(head)} {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    std::string text() const;

  private:
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace app
