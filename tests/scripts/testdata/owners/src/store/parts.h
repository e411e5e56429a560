// A store whose part reaches it through friendship.
class Cursor {
 public:
  int Next();
};

class Store {
 public:
  int Count();
  friend bool operator==(const Store&, const Store&);

 private:
  friend class Cursor;
  friend struct StoreTesting;
  friend class TaskStore;
  int rows_ = 0;
};
