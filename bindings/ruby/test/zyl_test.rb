# ZYL under the real ruby on real database files: every module function,
# its results and failures, and arguments of every kind a caller may pass.
require "minitest/autorun"
require "fileutils"
require "pathname"
require "tmpdir"
require "ZYL"

# Every call works on the files directly unless it names a daemon.
ENV.delete("ZYLCACHED_ADDRESS")

class ZYLTest < Minitest::Test
  START = 1_700_000_100 # a multiple of the step

  def setup
    @dir = Dir.mktmpdir
  end

  def teardown
    FileUtils.remove_entry(@dir)
  end

  def path(name)
    File.join(@dir, name)
  end

  # Two gauges, one archive of ten 300-second rows, updated at START + 300,
  # + 600 and + 900.
  def make_db(name = "a.zyl")
    db = path(name)
    assert_nil ZYL.create(db, "--start", START.to_s, "--step", "300", "DS:x:GAUGE:600:U:U",
                          "DS:y:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10")
    assert_nil ZYL.update(db, "#{START + 300}:1:U", "#{START + 600}:2:U", "#{START + 900}:3:U")
    db
  end

  def test_module_and_error_class
    assert_equal %i[create dump fetch graph last resize restore tune update flushcached info updatev
                    graphv xport].sort, ZYL.singleton_methods.sort
    assert_equal StandardError, ZYLError.superclass
    assert_equal(-1, ZYL.method(:create).arity)
  end

  def test_fetch
    db = make_db
    start, stop, names, rows, step = ZYL.fetch(db, "AVERAGE", "-s", START.to_s, "-e", (START + 900).to_s)
    assert_equal [START, START + 900, 300], [start, stop, step], "as the operation returned them"
    assert_equal %w[x y], names
    assert_equal 3, rows.size, "(end - start) / step rows"
    assert_equal [1.0, 2.0, 3.0], rows.map(&:first), "the first belongs to start + step"
    assert rows.all? { |r| r[1].is_a?(Float) && r[1].nan? }, "unknown values stay NaN"

    _, _, _, rows, = ZYL.fetch(db, "AVERAGE", "-s", (START + 900).to_s, "-e", (START + 1800).to_s)
    assert_equal 3, rows.size
    assert rows.flatten.all?(&:nan?), "every value unknown"

    e = assert_raises(ZYLError) { ZYL.fetch(db, "MAX") }
    assert_match(/MAX/, e.message)
  end

  # A collection between two rows of a long fetch must keep the rows made
  # so far: with GC.stress every allocation collects.
  def test_fetch_rows_survive_collections
    db = path("long.zyl")
    ZYL.create(db, "--start", START.to_s, "--step", "300", "DS:x:GAUGE:600:U:U",
               "DS:y:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:400")
    ZYL.update(db, *(1..300).map { |i| "#{START + 300 * i}:#{i}:#{-i}" })
    args = [db, "AVERAGE", "-s", START.to_s, "-e", (START + 300 * 300).to_s]
    rows = begin
      GC.stress = true
      ZYL.fetch(*args)[3]
    ensure
      GC.stress = false
    end
    GC.start
    assert_equal (1..300).map { |i| [i.to_f, -i.to_f] }, rows
  end

  def test_xport
    db = make_db
    r = ZYL.xport("-s", START.to_s, "-e", (START + 900).to_s, "DEF:a=#{db}:x:AVERAGE", "CDEF:b=a,2,*",
                  "XPORT:a:plain", "XPORT:b:double")
    assert_equal [START, START + 900, 300, 2, %w[plain double], [[1.0, 2.0], [2.0, 4.0], [3.0, 6.0]]], r
    assert_raises(ZYLError) { ZYL.xport("-s", START.to_s, "XPORT:nothing") }
  end

  def test_info_and_updatev
    db = make_db
    info = ZYL.info(db)
    assert_equal db, info["filename"]
    assert_equal 300, info["step"]
    assert_equal START + 900, info["last_update"]
    assert_equal "GAUGE", info["ds[x].type"]
    assert_equal 0.5, info["rra[0].xff"]
    assert info.key?("ds[x].min"), "unknown values are there"
    assert_nil info["ds[x].min"], "as nil"

    v = ZYL.updatev(db, "#{START + 1200}:4:5")
    assert_equal 0, v["return_value"]
    assert_equal 5.0, v["[#{START + 1200}]RRA[AVERAGE][1]DS[y]"]
    e = assert_raises(ZYLError) { ZYL.updatev(db, "#{START + 1200}:4:5") }
    assert e.message.start_with?("#{db}: "), e.message
  end

  def test_last_is_a_time
    db = make_db
    t = ZYL.last(db)
    assert_kind_of Time, t
    assert_equal START + 900, t.to_i
    far = path("far.zyl")
    ZYL.create(far, "--start", "4102444800", "--step", "60", "DS:x:GAUGE:120:U:U", "RRA:AVERAGE:0.5:1:5")
    assert_equal 4_102_444_800, ZYL.last(far).to_i, "beyond 32 bits"
    assert_raises(ZYLError) { ZYL.last(path("missing.zyl")) }
  end

  def test_tune_resize_dump_restore
    db = make_db
    assert_nil ZYL.tune(db, "--heartbeat", "x:900", "--maximum", "y:100")
    info = ZYL.info(db)
    assert_equal 900, info["ds[x].minimal_heartbeat"]
    assert_equal 100.0, info["ds[y].max"]
    assert_raises(ZYLError) { ZYL.tune(db, "--heartbeat", "nosuch:900") }

    assert_nil ZYL.dump(db, path("a.xml"))
    assert_nil ZYL.restore(path("a.xml"), path("restored.zyl"))
    restored = ZYL.info(path("restored.zyl"))
    assert_equal info.reject { |k, _| k == "filename" }, restored.reject { |k, _| k == "filename" }

    Dir.chdir(@dir) do # resize writes resize.zyl where it runs
      assert_nil ZYL.resize(db, 0, "GROW", 5)
      assert_equal 15, ZYL.info(path("resize.zyl"))["rra[0].rows"]
    end
    assert_raises(ZYLError) { ZYL.resize(db, 7, "GROW", 5) }
  end

  # Readings the daemon takes must reach the file through flushcached.
  def test_flushcached_against_a_running_daemon
    zylcached = ENV["ZYLCACHED"]
    skip "ZYLCACHED names no daemon program" unless zylcached && File.executable?(zylcached)
    db = make_db
    sock = path("d.sock")
    pid = Process.spawn(zylcached, "-g", "-p", path("d.pid"), "-l", "unix:#{sock}",
                        %i[out err] => path("daemon.log"))
    begin
      flushed = false
      400.times do # until it serves, at most 20 s
        begin
          assert_nil ZYL.flushcached("--daemon", "unix:#{sock}", db)
          flushed = true
          break
        rescue ZYLError
          break if Process.waitpid(pid, Process::WNOHANG)
          sleep 0.05
        end
      end
      assert flushed, File.read(path("daemon.log"))
      assert_nil ZYL.update("--daemon", "unix:#{sock}", db, "#{START + 1200}:7:8")
      assert_nil ZYL.flushcached("--daemon", "unix:#{sock}", db)
      assert_equal START + 1200, ZYL.last(db).to_i, "the reading reached the file"
      assert_raises(ZYLError) { ZYL.flushcached("--daemon", "unix:#{path('none.sock')}", db) }
    ensure
      Process.kill("TERM", pid)
      Process.wait(pid)
    end
  end

  # The drawing operations are not in every build; they say so.
  def graph_or_skip(*args)
    ZYL.graph(*args)
  rescue ZYLError => e
    skip e.message if e.message == "graph is not available in this build"
    raise
  end

  def test_graph_and_graphv
    db = make_db
    png = path("g.png")
    range = ["--start", START.to_s, "--end", (START + 900).to_s]
    lines, width, height = graph_or_skip(png, *range, "DEF:a=#{db}:x:AVERAGE", "LINE1:a#ff0000",
                                         "PRINT:a:AVERAGE:%5.2lf")
    assert_equal [" 2.00"], lines
    assert_operator width, :>, 0
    assert_operator height, :>, 0
    assert_equal [], ZYL.graph(png, *range, "DEF:a=#{db}:x:AVERAGE", "LINE1:a#ff0000")[0]
    v = ZYL.graphv(png, *range, "DEF:a=#{db}:x:AVERAGE", "LINE1:a#ff0000")
    assert_kind_of Hash, v
    refute_empty v
    assert_raises(ZYLError) { ZYL.graph(png, "DEF:a=nosuch.zyl:x:AVERAGE", "LINE1:a#ff0000") }
  end

  def test_an_integer_is_its_decimal_text
    as_text = path("text.zyl")
    as_int = path("int.zyl")
    ZYL.create(as_text, "--start", "1700000100", "--step", "300", "DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10")
    ZYL.create(as_int, "--start", 1_700_000_100, "--step", 300, "DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10")
    # The file name differs, and the first row is chosen at random.
    strip = ->(h) { h.reject { |k, _| %w[filename rra[0].cur_row].include?(k) } }
    assert_equal strip.(ZYL.info(as_text)), strip.(ZYL.info(as_int))
    e = assert_raises(ZYLError) { ZYL.update(as_int, "--", -2_147_483_648) }
    assert_equal "#{as_int}: expected timestamp not found in data source from -2147483648", e.message
  end

  # One argument of each kind where a String goes: what reaches the library
  # (the text in its message) or the exception Ruby's own methods raise.
  # Fault guarded: "invalid argument - Array, expected T_STRING or T_FIXNUM
  # on index 2" instead of Ruby's TypeError, and Integers beyond 32 bits
  # (times after 2038) refused.
  def test_argument_kinds
    db = make_db
    to_str = Object.new
    def to_str.to_str = "#{START + 1200}:5:U"
    [
      ["String", "x", "expected timestamp not found in data source from x"],
      ["binary String", "\xff".b, "expected timestamp not found in data source from \xff".b],
      ["Integer", 1_700_000_000, "expected timestamp not found in data source from 1700000000"],
      ["Integer beyond 32 bits", 4_102_444_800, "expected timestamp not found in data source from 4102444800"],
      ["Bignum", 2**70, "expected timestamp not found in data source from 1180591620717411303424"],
      ["negative Integer", -2**31 - 1, "expected timestamp not found in data source from -2147483649"],
      ["Pathname", Pathname("x"), "expected timestamp not found in data source from x"],
      ["Float", 1.5, TypeError, "no implicit conversion of Float into String"],
      ["true", true, TypeError, "no implicit conversion of true into String"],
      ["nil", nil, TypeError, "no implicit conversion of nil into String"],
      ["Symbol", :AVERAGE, TypeError, "no implicit conversion of Symbol into String"],
      ["Array", [db], TypeError, "no implicit conversion of Array into String"],
      ["Hash", { a: 1 }, TypeError, "no implicit conversion of Hash into String"],
      ["Object", Object.new, TypeError, "no implicit conversion of Object into String"],
      ["NUL", "x\0", ArgumentError, "string contains null byte on index 2"],
      ["UTF-16", "x".encode("UTF-16LE"), ArgumentError, "string contains null byte on index 2"]
    ].each do |what, value, *expected|
      if expected.size == 1
        e = assert_raises(ZYLError, what) { ZYL.update(db, "--", value) }
        assert_equal "#{db}: #{expected[0]}".b, e.message.b, what
      else
        e = assert_raises(expected[0], what) { ZYL.update(db, "--", value) }
        assert_equal expected[1], e.message, what
      end
    end
    assert_equal START + 900, ZYL.last(db).to_i, "nothing was applied"
    # An object with to_str is taken as its text, as Ruby's methods take it.
    assert_nil ZYL.update(Pathname(db), "--", to_str)
    assert_equal START + 1200, ZYL.last(Pathname(db)).to_i
  end

  # Files named by Pathname and numbers as Integers, as Ruby callers write them.
  def test_pathnames_and_integers
    db = Pathname(path("p.zyl"))
    assert_nil ZYL.create(db, "--start", START, "--step", 300, "DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10")
    assert_nil ZYL.update(db, "#{START + 300}:1", "#{START + 600}:2")
    start, stop, names, rows, step = ZYL.fetch(db, "AVERAGE", "-s", START, "-e", START + 600)
    assert_equal [START, START + 600, %w[x], [[1.0], [2.0]], 300], [start, stop, names, rows, step]
    assert_equal 300, ZYL.info(db)["step"]
    far = Pathname(path("far.zyl"))
    assert_nil ZYL.create(far, "--start", 4_102_444_800, "DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10")
    assert_equal 4_102_444_800, ZYL.last(far).to_i
  end

  def test_messages_are_taken_literally
    name = path("missing%s%d%n.zyl")
    e = assert_raises(ZYLError) { ZYL.info(name) }
    assert_equal "opening '#{name}': No such file or directory", e.message
  end

  def test_any_string_reaches_the_library
    e = assert_raises(ZYLError) { ZYL.info(path("\xff\xfe.zyl").b) }
    assert_equal "opening '#{path('')}\xff\xfe.zyl': No such file or directory".b, e.message.b
    e = assert_raises(ZYLError) { ZYL.info("\xff\xfe".force_encoding("UTF-8")) }
    assert_equal "opening '\xff\xfe': No such file or directory".b, e.message.b
    wide = path("\u263a.zyl")
    assert_nil ZYL.create(wide, "--start", START.to_s, "DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10")
    assert File.exist?(wide)

    %i[create dump fetch last resize restore tune update flushcached info updatev xport].each do |name|
      assert_raises(ZYLError, "#{name} with no arguments") { ZYL.send(name) }
    end

    many = make_db("many.zyl")
    readings = (1..100_000).map { |i| "#{START + 900 + 300 * i}:#{i}:U" }
    assert_nil ZYL.update(many, *readings)
    assert_equal START + 900 + 300 * 100_000, ZYL.last(many).to_i, "100000 readings applied"
  end

  def resident
    File.read("/proc/self/statm").split[1].to_i * 4096
  end

  # 100,000 calls leave the process no larger: every copy, library result
  # and Ruby value of a call is released, on success and on every refusal.
  def test_calls_leave_no_growth
    skip "resident size is meaningless under the address sanitizer" if ENV["ZYL_SANITIZED"]
    db = path("day.zyl")
    ZYL.create(db, "--start", START.to_s, "--step", "300", "DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:288")
    ZYL.update(db, *(1..288).map { |i| "#{START + 300 * i}:#{i}" })
    stop = (START + 300 * 288).to_s
    from = (START + 300 * 288 - 86_400).to_s
    missing = path("missing.zyl")
    calls = 0
    round = lambda do
      raise "short day" unless ZYL.fetch(db, "AVERAGE", "-s", from, "-e", stop)[3].size == 288
      raise "no step" unless ZYL.info(db)["step"] == 300
      begin
        ZYL.info(missing)
      rescue ZYLError
      end
      begin
        ZYL.info(db, "x", 1.5)
      rescue TypeError
      end
      begin
        ZYL.info(Pathname(db), 2**70) # converted texts, then a library failure
      rescue ZYLError
      end
      begin
        ZYL.info(db, "x\0")
      rescue ArgumentError
      end
      calls += 6
    end
    1000.times { round.call }
    GC.start
    before = resident
    20_000.times { round.call }
    GC.start
    grown = resident - before
    assert_equal 126_000, calls
    assert_operator grown, :<, 4 * 1024 * 1024, "resident size grew by #{grown} bytes"
  end
end
