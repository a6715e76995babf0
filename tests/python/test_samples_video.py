"""The video the samples make for themselves on the media library's
encoder (samples/python/sample_video.py): a failed destroy of its encoder
channel is not passed over."""
import pytest

from nymedia_support import media  # noqa: F401 (the fixture)
from samples_support import make_h264


def test_the_video_of_a_sample_checks_that_its_encoder_channel_is_destroyed(tmp_path,
                                                                          media):  # noqa: F811 (the fixture)
    media.fail("nymediaDestroyEncoderChannel", 402004)
    with pytest.raises(AssertionError):
        make_h264(str(tmp_path / "short.264"), pictures=2)
