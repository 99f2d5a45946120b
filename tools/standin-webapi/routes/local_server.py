"""What the teacher client's local server forwards for the students: their
results (POST /api2/testResult, as the students posted them, without a client
version) and the classroom's question list (GET /api2/get_exam_question)."""

import demo
from standin import Route, envelope

# The record whose question list exists; the demo exam's record has one too.
EXAM_RECORD_ID = "77"


def test_result(req):
    v = req.values
    for key in ("school_id", "classroom_id", "paper_id", "student_id", "result"):
        if key not in v:
            return envelope(1, "missing " + key)
    return envelope(0, "", True)


def exam_question(req):
    v = req.values
    if v.get("record_id") == demo.RECORD_ID:
        paper = demo.paper(req.base_url())
    elif v.get("record_id") == EXAM_RECORD_ID:
        paper = {"1": [{"question": [{"id": "101", "content": "选出正确的唱名"}]}]}
    else:
        return envelope(1, "考试不存在")
    # The ids come back as they arrived, so tests see how they were sent.
    return envelope(0, "", {
        "school_id": v.get("school_id", ""),
        "classroom_id": v.get("classroom_id", ""),
        "record_id": v.get("record_id"),
        "paper": paper,
    })


ROUTES = [
    Route("POST", "/api2/testResult", test_result, need_version=False),
    Route("GET", "/api2/get_exam_question", exam_question),
]
