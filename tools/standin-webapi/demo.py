"""The demo exam of the stand-in: one paper with a few questions of each kind,
the small resource files it names (served under /files/demo/), and the ids
that tie the login, the paper and the classroom's question list together.

Nothing here is real content: the files only have the right names and sizes,
so the client's exam preparation downloads them and the local server caches
the paper the students fetch.
"""

# The demo paper's id, as the web application's page asks for it.
PAPER_ID = "12"
# The exam record of the "-exam" account's login and of the classroom's
# question list.
RECORD_ID = "7"


def _pattern(n, salt):
    # Distinct bytes per file, so no two resources share a digest.
    return bytes((i * 7 + salt) % 251 for i in range(n))


# name under /files/demo/ -> bytes
FILES = {
    "img/note.png": _pattern(600, 1),
    "bg/listen.mp3": _pattern(4000, 2),
    "opt/re.mp3": _pattern(1500, 3),
    "opt/mi.png": _pattern(500, 4),
    "pic/score-wx.png": _pattern(700, 5),
    "pic/score-jp.png": _pattern(700, 6),
    "bz/accompaniment.mp3": _pattern(5000, 7),
    "mid/melody.mid": _pattern(300, 8),
    "bg/rhythm.mp3": _pattern(2500, 9),
    "m/pair.png": _pattern(400, 10),
    "m/pair.mp3": _pattern(1200, 11),
    "bg/song.mp3": _pattern(6000, 12),
}


def _conf(kind, number, score, desc, is_new=0):
    total = str(int(number) * int(score))
    return {"question_type": kind, "number": number, "score": score, "total": total,
            "desc": desc, "is_new": is_new}


def paper(base):
    """The paper reply's data: groups "1" (listening, sight-singing, rhythm),
    "2" (true or false, matching) and "3" (singing)."""
    f = base + "/files/demo/"
    return {
        "1": [
            {"conf": _conf("1", "2", "2", "单选题"),
             "question": [
                 {"id": "1201", "content": "听<img>%simg/note.png</img>选出正确的唱名" % f,
                  "answer": {"background_file": f + "bg/listen.mp3",
                             "options": [{"text": "do"}, {"audio": f + "opt/re.mp3"},
                                         {"image": f + "opt/mi.png"}]}},
                 {"id": "1202", "content": "这段音乐的速度是",
                  "answer": {"options": [{"text": "快"}, {"text": "慢"}]}}]},
            {"conf": _conf("2", "1", "3", "多选题"),
             "question": [
                 {"id": "1203", "content": "下列哪些是弦乐器",
                  "answer": {"options": [{"text": "小提琴"}, {"text": "长笛"},
                                         {"text": "大提琴"}]}}]},
            {"conf": _conf("3", "1", "10", "视唱"),
             "question": [
                 {"id": "1204",
                  "answer": {"wx_music_pic": f + "pic/score-wx.png",
                             "jp_music_pic": f + "pic/score-jp.png",
                             "banzou_file": f + "bz/accompaniment.mp3",
                             "mid_file": f + "mid/melody.mid",
                             "start": "1.5", "end": "9"}}]},
            {"conf": _conf("4", "1", "8", "模唱"),
             "question": [{"id": "1205", "answer": {"background_file": f + "bg/listen.mp3",
                                                    "start": "0", "end": "4"}}]},
            {"conf": _conf("8", "1", "5", "节奏", is_new=1),
             "question": [{"id": "1206", "answer": {"bpm": "90",
                                                    "background_file": f + "bg/rhythm.mp3"}}]},
            {"conf": _conf("9", "1", "5", "听后模仿节奏", is_new=1),
             "question": [{"id": "1207", "answer": {"bpm": "72"}}]},
        ],
        "2": [
            {"conf": _conf("3", "2", "2", "判断题"),
             "question": [
                 {"id": "1208", "content": "二胡是拉弦乐器",
                  "answer": {"options": [{"text": "对"}, {"text": "错"}]}},
                 {"id": "1209", "content": "四分音符等于两拍",
                  "answer": {"options": [{"text": "对"}, {"text": "错"}]}}]},
            {"conf": _conf("4", "1", "6", "连线题"),
             "question": [
                 {"id": "1210",
                  "answer": {"options": [[{"text": "钢琴"}, {"image": f + "m/pair.png"}],
                                         [{"audio": f + "m/pair.mp3"}, {"text": "古筝"}]]}}]},
        ],
        "3": [
            {"conf": _conf("3", "2", "10", "演唱"),
             "question": [{"id": "1211", "answer": {"background_file": f + "bg/song.mp3",
                                                    "start": "0.5"}},
                          {"id": "1212", "question_type": "2"}]},
            {"conf": _conf("5", "1", "10", "歌曲演唱", is_new=1),
             "question": [{"id": "1213", "question_type": "1"}]},
        ],
    }
